// The video VAE decoder against the same transformer in double, and what it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/graph_test_util.h"
#include "testing/h3_encoder_kit.h"
#include "testing/h3_vae_decoder_model.h"
#include "testing/test_backend.h"

namespace {

namespace h3 = vxg_test::h3;

using vxg_test::h3::vae::DecShape;
using vxg_test::h3::vae::DecModel;

// One run: shape edits the default DecShape in place, so an empty function keeps the defaults.
struct RunCase {
    const char* name;
    std::function<void(DecShape&)> shape;
    // False sets VX_H3_NO_FLASH for the call; the tolerance has to match the choice, since flash
    // attention rounds more.
    bool flash;
    double tolerance;
};

// Parameterised fixture that also clears the environment variable a case may have set.
class H3VaeDecodeTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<RunCase> {
protected:
    // Clearing here rather than in the test body also covers a failed ASSERT, which returns early.
    // Otherwise later flash cases in the same process would run without flash attention.
    void TearDown() override {
        unsetenv("VX_H3_NO_FLASH");
        BackendTest::TearDown();
    }
};

TEST_P(H3VaeDecodeTest, MatchesDoubleReference) {
    DecShape s;
    GetParam().shape(s);
    DecModel m(s);
    if (!GetParam().flash) setenv("VX_H3_NO_FLASH", "1", 1);
    // Overwrites the output first, so that values the call leaves unwritten are not taken for
    // results.
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3VideoVaeDecode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    EXPECT_LT(m.error(), GetParam().tolerance);
}

// Tolerances: F32 through the layers and their norms, 1e-4; flash attention or F16
// weights round K, V or activations to F16 (4.9e-4), 2e-3.
INSTANTIATE_TEST_SUITE_P(
    Shapes, H3VaeDecodeTest,
    ::testing::Values(RunCase{"partial_rotary", [](DecShape&) {}, false, 1e-4},
                      RunCase{"partial_rotary_flash", [](DecShape&) {}, true, 2e-3},
                      RunCase{"no_rotary", [](DecShape& s) { s.R = 0; }, false, 1e-4},
                      RunCase{"full_rotary", [](DecShape& s) { s.R = 8; }, false, 1e-4},
                      RunCase{"no_extra_tokens", [](DecShape& s) { s.K = 0; }, false, 1e-4},
                      RunCase{"no_gains_no_shift", [](DecShape& s) { s.gains = s.shift = false; }, false, 1e-4},
                      RunCase{"f16", [](DecShape& s) { s.type = GGML_TYPE_F16; }, true, 2e-3}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// One refusal: change breaks a valid default model, and message is the whole expected error text,
// compared exactly.
struct RefuseCase {
    const char* name;
    std::function<void(DecModel&)> change;
    const char* message;
};

// Where a change breaks several rules, the order of checks in the entry decides the message. The
// default model has 5 latent and 2 extra tokens, which with the zero token gives the totals below:
// 2147483647 + 2 + 1 = 2147483650 and 5 + 2147483647 + 1 = 2147483653.
const RefuseCase kRefusals[] = {
    {"size", [](DecModel& m) { m.d.size = 255; }, "MiniMaxH3VideoVaeDecode: bad descriptor."},
    {"no final norm", [](DecModel& m) { m.d.final_norm_scale = nullptr; }, "MiniMaxH3VideoVaeDecode: bad descriptor."},
    {"no blocks", [](DecModel& m) { m.d.blocks = 0; }, "MiniMaxH3VideoVaeDecode: bad descriptor."},
    {"hidden not heads x width", [](DecModel& m) { m.d.hidden = 12; }, "MiniMaxH3VideoVaeDecode: bad head geometry."},
    {"odd rotary", [](DecModel& m) { m.d.rope_width = 3; }, "MiniMaxH3VideoVaeDecode: bad rotary width."},
    {"rotary above head", [](DecModel& m) { m.d.rope_width = 10; }, "MiniMaxH3VideoVaeDecode: bad rotary width."},
    {"negative rotary", [](DecModel& m) { m.d.rope_width = -2; }, "MiniMaxH3VideoVaeDecode: bad rotary width."},
    {"no extra tokens", [](DecModel& m) { m.d.extra_tokens = nullptr; },
     "MiniMaxH3VideoVaeDecode: extra tokens are missing."},
    {"no block norm", [](DecModel& m) { m.blocks[1].norm2_scale = nullptr; },
     "MiniMaxH3VideoVaeDecode: block 1 norm is missing."},
    {"up projection shape", [](DecModel& m) { m.blocks[0].up.out = 24; },
     "MiniMaxH3VideoVaeDecode: block 0 up projection is 16 -> 24, expected 16 -> 48."},
    {"out width", [](DecModel& m) { m.d.out_width = 9; },
     "MiniMaxH3VideoVaeDecode: out projection is 16 -> 10, expected 16 -> 9."},
    {"tokens past 32 bits", [](DecModel& m) { m.d.tokens = 2147483647; },
     "MiniMaxH3VideoVaeDecode: 2147483650 tokens with the extra and zero tokens."},
    {"extra tokens past 32 bits", [](DecModel& m) { m.d.extra_count = 2147483647; },
     "MiniMaxH3VideoVaeDecode: 2147483653 tokens with the extra and zero tokens."},
    // The explicit attention's query pieces over INT32_MAX tokens would outgrow the context.
    {"INT32_MAX tokens without flash attention",
     [](DecModel& m) {
         setenv("VX_H3_NO_FLASH", "1", 1);
         // Less 3 for the 2 extra tokens and the zero token, so the total is exactly INT32_MAX.
         // That passes the 32-bit check and lets the call get as far as the node budget.
         m.d.tokens = 2147483647 - 3;
     },
     "MiniMaxH3VideoVaeDecode: ctx alloc failed."},
};

// This fixture has no TearDown of its own, so a test that sets the variable must clear it.
class H3VaeDecodeRefuseTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(H3VaeDecodeRefuseTest, Refuses) {
    DecModel m{DecShape{}};
    GetParam().change(m);
    EXPECT_EQ(VXGgml_MiniMaxH3VideoVaeDecode(&m.d), 0);
    // Cleared straight after the call. The EXPECT above does not return on failure, so this line
    // is still reached.
    unsetenv("VX_H3_NO_FLASH");
    EXPECT_EQ(std::string(VXGgml_GetLastError()), GetParam().message);
    // The model's output starts as zeros, so any other value would mean that a refused call had
    // written to it.
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

// Case names hold spaces, which googletest does not accept in test names, so they go through
// case_name.
INSTANTIATE_TEST_SUITE_P(Descriptors, H3VaeDecodeRefuseTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefuseCase>& i) { return h3::case_name(i.param.name); });

// The stand-in device refusing RMS norm ends the call before anything is computed.
TEST_F(H3VaeDecodeRefuseTest, RefusedOperatorEndsTheCall) {
    // Other backends do not consult this table, so the refusal set below would have no effect on
    // them.
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the refusal table is the stand-in's";
    DecModel m{DecShape{}};
    const std::vector<float> before = m.out;
    // RMS norm is used in every block, so any valid model meets the refusal.
    vxg::platform::metal_standin_set_op_refused(GGML_OP_RMS_NORM, true);
    EXPECT_EQ(VXGgml_MiniMaxH3VideoVaeDecode(&m.d), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3VideoVaeDecode: op unsupported by backend.");
    // The refusal outlives the call, so it is reset before the test ends, or later tests would
    // meet it too.
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(m.out, before);
}

}  // namespace
