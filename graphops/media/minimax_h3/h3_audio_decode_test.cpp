// The audio VAE decoder against the same vocoder in double, and what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "testing/h3_audio_decoder_model.h"
#include "testing/test_backend.h"

namespace {

namespace h3 = vxg_test::h3;

using vxg_test::h3::audio_dec::Signal;
using vxg_test::h3::audio_dec::AudioShape;
using vxg_test::h3::audio_dec::AudioModel;

// One sound variant of the default model: shape edits the AudioShape before the model is built
// from it.
struct RunCase {
    const char* name;
    std::function<void(AudioShape&)> shape;
    int64_t length;  // samples made
};

class H3AudioDecodeTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(H3AudioDecodeTest, MatchesDoubleReference) {
    AudioShape s;
    GetParam().shape(s);
    AudioModel m(s);
    // Checks the case itself: the model must come to the length written in the table, or the
    // variant is not testing the kernel and stride its name gives.
    EXPECT_EQ(m.length(), GetParam().length);
    // The output is filled with NaN first, so a sample the decoder fails to write can't pass for a
    // result.
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3AudioVaeDecode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    // ggml's conv_1d rounds kernel and input to F16 (4.9e-4 each) in every one of about
    // ten convolutions in a row: 4x.
    EXPECT_LT(m.error(), 2e-3);
    // m.out has one element more than the samples requested. It must still hold its NaN after the
    // call.
    EXPECT_TRUE(std::isnan(m.out.back())) << "written past N";
}

// The up-sampling lengths follow (n - 1) * stride + kernel - 2 * cut over n = 4 positions: 3 * 2 +
// 4 - 2 = 8, 3 * 8 + 16 - 8 = 32 and 3 * 8 + 9 = 33. The other variants keep the default
// up-sampling and so the 8 samples; they change the taps, the block count or the kernel type.
INSTANTIATE_TEST_SUITE_P(
    Shapes, H3AudioDecodeTest,
    ::testing::Values(RunCase{"k4_u2_cut_one", [](AudioShape&) {}, 8},
                      RunCase{"twelve_taps", [](AudioShape& s) { s.taps = 12; }, 8},
                      RunCase{"k16_u8_cut_four", [](AudioShape& s) { s.up_k = 16, s.up_u = 8, s.N = 32; }, 32},
                      RunCase{"k9_u8_no_cut", [](AudioShape& s) { s.up_k = 9, s.up_u = 8, s.N = 33; }, 33},
                      RunCase{"three_blocks", [](AudioShape& s) { s.B = 3; }, 8},
                      RunCase{"odd_taps", [](AudioShape& s) { s.taps = 7; }, 8},
                      RunCase{"f16_kernels", [](AudioShape& s) { s.type = GGML_TYPE_F16; }, 8}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// A bias that lifts the median sample to 1 sends about half of them into the clamp.
TEST_F(H3AudioDecodeTest, ClampHoldsEverySample) {
    AudioShape s;
    s.N = 8;
    AudioModel m(s);
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3AudioVaeDecode(&m.d), 1) << VXGgml_GetLastError();
    // The last element is the NaN guard and is left out, because NaN has no place in the ordering
    // std::sort needs.
    std::vector<float> sorted(m.out.begin(), m.out.end() - 1);
    std::sort(sorted.begin(), sorted.end());
    // The last convolution's bias adds the same amount to each sample just before the clamp.
    // sorted[4] is the fifth of eight values, so this moves it to about 1: the samples above it
    // are cut and those below it stay under the bound.
    const_cast<float*>(m.d.conv_post.bias)[0] += 1.0f - sorted[4];
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3AudioVaeDecode(&m.d), 1) << VXGgml_GetLastError();
    int at_bound = 0;
    for (size_t i = 0; i + 1 < m.out.size(); ++i) {
        EXPECT_LE(std::fabs(m.out[i]), 1.0f);
        // Exact comparison is right here, since a clamped sample is the bound itself and not a
        // value near it.
        at_bound += std::fabs(m.out[i]) == 1.0f;
    }
    EXPECT_GT(at_bound, 0);
    // Together with the check above, this wants a mix: some samples cut and some passed through.
    // All eight at the bound would say nothing about the unclamped ones.
    EXPECT_LT(at_bound, 8);
    EXPECT_LT(m.error(), 2e-3);  // as above
}

// One change to a model that is otherwise sound, and the whole error text it must produce.
struct RefuseCase {
    const char* name;
    std::function<void(AudioModel&)> change;
    const char* message;
};

// The default model has one stage, so convs[0] is the up-sampling kernel, convs[1] to convs[3] are
// the first convolutions of pairs 0 to 2 and convs[4] to convs[6] the second ones. That is why
// convs[5] is reported as pair 1 conv 2. Without its padding convs[2] shortens 8 to 2, which still
// runs but breaks the residual sum, whereas convs[3] then no longer fits its input at all.
const RefuseCase kRefusals[] = {
    {"size", [](AudioModel& m) { m.d.size = 271; }, "MiniMaxH3AudioVaeDecode: bad descriptor."},
    {"no strides", [](AudioModel& m) { m.d.up_strides = nullptr; }, "MiniMaxH3AudioVaeDecode: bad descriptor."},
    {"no stages", [](AudioModel& m) { m.d.stages = 0; }, "MiniMaxH3AudioVaeDecode: bad descriptor."},
    {"N above the length", [](AudioModel& m) { m.d.samples = 9; },
     "MiniMaxH3AudioVaeDecode: 9 samples requested, the decoder makes 8."},
    {"no blocks", [](AudioModel& m) { m.d.res_blocks = 0; },
     "MiniMaxH3AudioVaeDecode: residual blocks per stage 0 is below 1."},
    {"no final activation", [](AudioModel& m) { m.acts.back().beta = nullptr; },
     "MiniMaxH3AudioVaeDecode: final activation is missing."},
    {"no residual conv", [](AudioModel& m) { m.convs[5].weight = nullptr; },
     "MiniMaxH3AudioVaeDecode: stage 0 block 0 pair 1 conv 2 is missing."},
    {"residual conv changes the length", [](AudioModel& m) { m.convs[2].padding = 0; },
     "MiniMaxH3AudioVaeDecode: stage 0 block 0 pair 1 makes 2 x 3 from 8 x 3."},
    {"residual conv longer than its input", [](AudioModel& m) { m.convs[3].padding = 0; },
     "MiniMaxH3AudioVaeDecode: stage 0 block 0 pair 2 conv 1 is longer than its input of 8."},
    {"channels do not chain", [](AudioModel& m) { m.d.conv_pre2.dim1 = 3; },
     "MiniMaxH3AudioVaeDecode: conv pre 2 takes 3 channels, given 4."},
    {"quantized kernel", [](AudioModel& m) { m.d.conv_post.type = GGML_TYPE_Q8_0; },
     "MiniMaxH3AudioVaeDecode: conv post kernel type 8 is not F16 or F32."},
    {"one tap", [](AudioModel& m) { m.acts[0].taps = 1; },
     "MiniMaxH3AudioVaeDecode: stage 0 block 0 pair 0 activation 1 has 1 taps."},
    {"padding past 30 bits", [](AudioModel& m) { m.d.conv_pre1.padding = 2147483647; },
     "MiniMaxH3AudioVaeDecode: conv pre 1 has a bad stride, padding or dilation."},
};

class H3AudioDecodeRefuseTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(H3AudioDecodeRefuseTest, Refuses) {
    AudioModel m{AudioShape{}};
    GetParam().change(m);
    EXPECT_EQ(VXGgml_MiniMaxH3AudioVaeDecode(&m.d), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), GetParam().message);
    // The model starts with its output filled with 9, so a refused call must leave each element as
    // it was.
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 9.0f));
}

// gtest takes only letters, digits and underscores in a parameter name, and the names in kRefusals
// contain spaces, so they go through case_name.
INSTANTIATE_TEST_SUITE_P(Descriptors, H3AudioDecodeRefuseTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefuseCase>& i) { return h3::case_name(i.param.name); });

// The stand-in device refusing the transposed convolution ends the call before anything is computed.
TEST_F(H3AudioDecodeRefuseTest, RefusedOperatorEndsTheCall) {
    // A TEST_F on the parameterised fixture has no parameter, so this body must not call GetParam.
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the refusal table is the stand-in's";
    AudioModel m{AudioShape{}};
    const std::vector<float> before = m.out;
    vxg::platform::metal_standin_set_op_refused(GGML_OP_CONV_TRANSPOSE_1D, true);
    EXPECT_EQ(VXGgml_MiniMaxH3AudioVaeDecode(&m.d), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3AudioVaeDecode: op unsupported by backend.");
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(m.out, before);
}

}  // namespace
