// The audio VAE encoder against the same trunk and attention head in double, and what it
// refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/graph_test_util.h"
#include "testing/h3_encoder_kit.h"
#include "testing/h3_audio_encoder_model.h"
#include "testing/test_backend.h"

namespace {

namespace h3 = vxg_test::h3;

using vxg_test::h3::audio_enc::EncModel;

// Kept apart from the refusal fixture, since this test takes no parameter.
class H3AudioEncodeTest : public vxg_test::BackendTest {};

TEST_F(H3AudioEncodeTest, MatchesDoubleReference) {
    EncModel m;
    // Overwrites the model's zeros, so that an output left unwritten can't come close to the
    // reference by chance.
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3AudioVaeEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    // conv_1d rounds kernels and inputs to F16 and the GELU reads its F16 table: 4.9e-4
    // per rounding over a dozen layers, 4x.
    EXPECT_LT(m.error(), 2e-3);
}

// One change to a sound model and the full text expected, which also pins down which check answers
// first.
struct RefuseCase {
    const char* name;
    std::function<void(EncModel&)> change;
    const char* message;
};

// Some changes are made so that only the intended check can object. A width of 8 still passes the
// head geometry and reaches the trunk, which makes 16 channels. The final convolution's bias
// length is changed along with its channels, so the shape is what fails. Frame counts of 9 and 7
// take the trunk's 8 from both sides.
const RefuseCase kRefusals[] = {
    {"size", [](EncModel& m) { m.d.size = 639; }, "MiniMaxH3AudioVaeEncode: bad descriptor."},
    {"no frames", [](EncModel& m) { m.d.frames = 0; }, "MiniMaxH3AudioVaeEncode: bad descriptor."},
    {"three heads", [](EncModel& m) { m.d.heads = 3; }, "MiniMaxH3AudioVaeEncode: bad head geometry."},
    {"latent width 3", [](EncModel& m) { m.d.latent_width = 3; },
     "MiniMaxH3AudioVaeEncode: head dim is not a whole multiple of the latent width."},
    {"one frame more", [](EncModel& m) { m.d.frames = 9; },
     "MiniMaxH3AudioVaeEncode: trunk produced an unexpected frame count."},
    {"one frame less", [](EncModel& m) { m.d.frames = 7; },
     "MiniMaxH3AudioVaeEncode: trunk produced an unexpected frame count."},
    {"final conv channels", [](EncModel& m) { m.d.final_conv.dim2 = 3, m.d.final_conv.bias_len = 3; },
     "MiniMaxH3AudioVaeEncode: final conv makes 8 x 3, expected 8 x 4."},
    {"no unit conv", [](EncModel& m) { m.stages[0].units[1].conv2.weight = nullptr; },
     "MiniMaxH3AudioVaeEncode: stage 0 unit 1 conv 2 is missing."},
    {"no unit snake", [](EncModel& m) { m.stages[0].units[2].snake1.beta = nullptr; },
     "MiniMaxH3AudioVaeEncode: stage 0 unit 2 snake 1 is missing."},
    {"no final snake", [](EncModel& m) { m.d.final_snake.alpha = nullptr; },
     "MiniMaxH3AudioVaeEncode: final snake is missing."},
    {"qkv bias in the record", [](EncModel& m) { m.d.qkv.bias = m.d.qkv_bias; },
     "MiniMaxH3AudioVaeEncode: qkv projection bias must be null; the qkv bias is its own field."},
    {"conv out width", [](EncModel& m) { m.d.width = 8; },
     "MiniMaxH3AudioVaeEncode: conv out makes 16 channels, expected 8."},
    {"padding past 30 bits", [](EncModel& m) { m.d.conv_in.padding = 1073741824; },
     "MiniMaxH3AudioVaeEncode: conv in has a bad stride, padding or dilation."},
    // The kernel's reach, dilation x (k - 1), past int64.
    {"kernel reach past int64",
     [](EncModel& m) {
         // 2^40 taps at a dilation of 2^30 reach about 2^70, while int64 ends below 2^63. A
         // wrapped product could look small enough to fit, so the case expects the plain answer
         // that the kernel is longer than its 32 samples.
         m.d.conv_in.k = int64_t(1) << 40;
         m.d.conv_in.dilation = 1 << 30;
     },
     "MiniMaxH3AudioVaeEncode: conv in is longer than its input of 32."},
};

class H3AudioEncodeRefuseTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(H3AudioEncodeRefuseTest, Refuses) {
    EncModel m;
    GetParam().change(m);
    EXPECT_EQ(VXGgml_MiniMaxH3AudioVaeEncode(&m.d), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), GetParam().message);
    // The model's output starts as zeros and is not poisoned here, so unchanged zeros show that a
    // refused call wrote nothing.
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

// The case names contain spaces, which gtest does not accept in a test name; case_name makes them
// usable.
INSTANTIATE_TEST_SUITE_P(Descriptors, H3AudioEncodeRefuseTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefuseCase>& i) { return h3::case_name(i.param.name); });

// The stand-in device refusing the soft-max ends the call before anything is computed.
TEST_F(H3AudioEncodeRefuseTest, RefusedOperatorEndsTheCall) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the refusal table is the stand-in's";
    EncModel m;
    // The descriptor is sound, so the shape checks pass and the call ends only when the backend is
    // asked about the soft-max of the attention.
    vxg::platform::metal_standin_set_op_refused(GGML_OP_SOFT_MAX, true);
    EXPECT_EQ(VXGgml_MiniMaxH3AudioVaeEncode(&m.d), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3AudioVaeEncode: op unsupported by backend.");
    // Undone by hand because the fixture has no TearDown for it; a refusal left in place would
    // make later encoder calls fail. The checks before it are EXPECT, so they can't skip it.
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

}  // namespace
