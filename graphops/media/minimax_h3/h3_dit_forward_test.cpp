// The diffusion-transformer step against the same step in double.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "testing/graph_test_util.h"
#include "testing/h3_dit_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::H3DitModel;
using vxg_test::H3DitShape;

struct ForwardCase {
    const char* name;
    ggml_type type;
    bool text, chunks, flash;
    double tolerance;
};

class H3DitForwardTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<ForwardCase> {
protected:
    void TearDown() override {
        unsetenv("VX_H3_NO_FLASH");
        BackendTest::TearDown();
    }
};

TEST_P(H3DitForwardTest, MatchesDoubleReference) {
    const ForwardCase& c = GetParam();
    H3DitShape s;
    s.type = c.type, s.text = c.text, s.chunks = c.chunks;
    H3DitModel m(s, 7);
    if (!c.flash) setenv("VX_H3_NO_FLASH", "1", 1);
    vxg_test::poison(m.video_out);
    vxg_test::poison(m.audio_out);
    ASSERT_EQ(VXGgml_MiniMaxH3DitForward(&m.desc), 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    EXPECT_LT(m.error(), c.tolerance);
}

// Tolerances: F32 products of at most 64 terms through two blocks and their norms, 1e-4;
// flash attention or F16 weights round activations, K and V to F16 (4.9e-4), 2e-3; Q8_0
// rounds activations to 1/254 of a block's largest value, 2e-2.
INSTANTIATE_TEST_SUITE_P(
    Weights, H3DitForwardTest,
    ::testing::Values(ForwardCase{"f32_explicit", GGML_TYPE_F32, true, true, false, 1e-4},
                      ForwardCase{"f32_flash", GGML_TYPE_F32, true, true, true, 2e-3},
                      ForwardCase{"f16", GGML_TYPE_F16, true, true, true, 2e-3},
                      ForwardCase{"q8_0", GGML_TYPE_Q8_0, true, true, true, 2e-2},
                      ForwardCase{"q8_0_explicit", GGML_TYPE_Q8_0, true, true, false, 2e-2},
                      ForwardCase{"no_text", GGML_TYPE_F16, false, true, true, 2e-3},
                      ForwardCase{"no_chunk_table", GGML_TYPE_F16, true, false, true, 2e-3},
                      ForwardCase{"neither", GGML_TYPE_F32, false, false, false, 1e-4}),
    [](const ::testing::TestParamInfo<ForwardCase>& i) { return std::string(i.param.name); });

// A second call reuses the device copies of the first call's weights and must give the
// same step; a changed input must change it.
TEST_F(H3DitForwardTest, RepeatsWithCachedWeights) {
    H3DitModel m(H3DitShape{}, 11);
    vxg_test::poison(m.video_out);
    vxg_test::poison(m.audio_out);
    ASSERT_EQ(VXGgml_MiniMaxH3DitForward(&m.desc), 1) << VXGgml_GetLastError();
    const std::vector<float> first = m.video_out;
    vxg_test::poison(m.video_out);
    ASSERT_EQ(VXGgml_MiniMaxH3DitForward(&m.desc), 1) << VXGgml_GetLastError();
    EXPECT_EQ(m.video_out, first);  // the same graph over the same shapes: bit for bit
    const_cast<float*>(m.desc.audio_in)[0] += 1.0f;
    vxg_test::poison(m.video_out);
    vxg_test::poison(m.audio_out);
    ASSERT_EQ(VXGgml_MiniMaxH3DitForward(&m.desc), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), 2e-3);  // F16 weights and flash attention, as the f16 case
}

}  // namespace
