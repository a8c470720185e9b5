// The clip encoder against the same causal network in double, its probe, and what it refuses.
#include <gtest/gtest.h>

#include <limits>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/graph_test_util.h"
#include "testing/h3_encoder_kit.h"
#include "testing/h3_video_kit.h"
#include "testing/temp_dir.h"
#include "testing/h3_clip_encoder_model.h"
#include "testing/test_backend.h"

namespace {

namespace h3 = vxg_test::h3;

using vxg_test::h3::clip::ClipShape;
using vxg_test::h3::clip::ClipModel;

// Clears both probe variables after each test, since the encoder reads them from the process
// environment and a leftover value would turn a later test's run into a probe.
class H3VideoEncode3dTest : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        unsetenv("VX_H3_ENC3D_STOP");
        unsetenv("VX_H3_ENC3D_DUMP");
        BackendTest::TearDown();
    }
};

// shape edits a default ClipShape before the model is built from it; frames is the latent frame
// count the case should lead to, and tolerance bounds the error against the double reference.
struct RunCase {
    const char* name;
    std::function<void(ClipShape&)> shape;
    int64_t frames;
    double tolerance;
};

// Tolerances: F32 3x3x3 convolutions (a few hundred products each) and group norms, 1e-4;
// F16 kernels make the products round their inputs to F16 (4.9e-4), 2e-3.
const RunCase kRuns[] = {
    {"kt 3 t 2 on 5 frames", [](ClipShape&) {}, 3, 1e-4},
    {"kt 3 t 2 on 9 frames gives 5", [](ClipShape& s) { s.T = 9; }, 5, 1e-4},
    {"kt 3 t 1 keeps the frames", [](ClipShape& s) { s.t = 1, s.s = 1; }, 5, 1e-4},
    {"t 0 leaves one frame", [](ClipShape& s) { s.t = 0; }, 1, 1e-4},
    {"F16 kernels", [](ClipShape& s) { s.type = GGML_TYPE_F16; }, 3, 2e-3},
};

class H3VideoEncode3dRunTest : public H3VideoEncode3dTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(H3VideoEncode3dRunTest, MatchesDoubleReference) {
    ClipShape s;
    GetParam().shape(s);
    ClipModel m(s);
    // The reference's own frame count is checked first, so a case that no longer has the shape its
    // name promises stops here instead of passing on another one.
    ASSERT_EQ(m.want.t, GetParam().frames);
    // Poisoning comes before the call, so that output the encoder leaves unwritten cannot pass for
    // a result.
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3VideoVaeEncode3D(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), GetParam().tolerance);
}

INSTANTIATE_TEST_SUITE_P(Shapes, H3VideoEncode3dRunTest, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return h3::case_name(i.param.name); });

// On one frame only the last temporal tap of each kernel meets real values.
VXGH3Conv tap(const VXGH3Conv3d& c, int64_t i) {
    // A record without weight stays an empty one, which keeps an absent shortcut or downsample
    // absent in the image encoder too.
    VXGH3Conv o{};
    if (!c.weight) return o;
    // Taps lie one after another in the weights, each a full 2-D kernel of floats. For 3 x 3 over
    // 4 x 4 channels a tap is 144 floats or 576 bytes, so tap 2 starts at byte 1152. The size
    // holds for F32 kernels.
    const size_t per = size_t(c.kw * c.kh * c.in_channels * c.out_channels) * sizeof(float);
    o.weight = static_cast<const char*>(c.weight) + size_t(i) * per;
    // The bias does not depend on the tap, as the clip encoder adds it once after summing them.
    o.bias = c.bias;
    o.kw = c.kw, o.kh = c.kh, o.in_channels = c.in_channels, o.out_channels = c.out_channels, o.type = c.type;
    return o;
}
VXGH3Conv last_tap(const VXGH3Conv3d& c) { return tap(c, c.kt - 1); }
// The shortcut takes tap 0 and not the last one because the clip encoder applies the first kernel
// there, without padding in time.
VXGH3ResBlock last_taps(const VXGH3ResBlock3d& b) {
    return {b.norm1_scale, b.norm1_shift, b.norm2_scale, b.norm2_shift,
            last_tap(b.conv1), last_tap(b.conv2), tap(b.shortcut, 0)};
}

// Ties the two encoders together: with one frame, kt 3 pads to 3 frames and temporal stride 2
// gives (3 - 3) / 2 + 1 = 1, so the clip encoder should reduce to the image encoder.
TEST_F(H3VideoEncode3dTest, OneFrameEqualsTheImageEncoderOnLastTaps) {
    ClipShape s;
    s.T = 1;
    ClipModel m(s);
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3VideoVaeEncode3D(&m.d), 1) << VXGgml_GetLastError();
    std::vector<VXGH3EncStage> stages;
    // The converted stages stay in this local vector because the descriptor below just points at
    // them; they have to live until the image encoder returns.
    for (const VXGH3EncStage3d& st : m.stages)
        stages.push_back({last_taps(st.block1), last_taps(st.block2), last_tap(st.downsample), st.spatial_stride, 0});
    // NaN makes a value the image encoder did not write spoil the comparison, where a zero could
    // slip through.
    std::vector<float> image_out(m.out.size(), std::numeric_limits<float>::quiet_NaN());
    VXGgmlMiniMaxH3VideoVaeEncodeDesc d{};
    // The size has to equal what the image encoder's descriptor check expects, or the call ends as
    // a bad descriptor.
    d.size = 240;
    d.stages = 2;
    d.image_in = m.clip;
    d.out = image_out.data();
    d.conv_in = last_tap(m.d.conv_in);
    d.stage_table = stages.data();
    d.out_norm_scale = m.d.out_norm_scale;
    d.out_norm_shift = m.d.out_norm_shift;
    d.conv_out = last_tap(m.d.conv_out);
    // The final convolution is applied through its first kernel in the clip encoder, hence tap 0
    // here as well.
    d.final_conv = tap(m.d.final_conv, 0);
    d.width = s.W, d.height = s.H, d.out_channels = s.Q, d.groups = s.groups, d.eps = m.d.eps;
    ASSERT_EQ(VXGgml_MiniMaxH3VideoVaeEncode(&d), 1) << VXGgml_GetLastError();
    std::vector<double> image(image_out.begin(), image_out.end());
    // Two F32 graphs of other shapes, each some 5e-7 from the double reference: 1e-5.
    EXPECT_LT(h3::rel_error(m.out.data(), image), 1e-5);
}

// Checks that a probe succeeds, leaves out alone and replaces an older dump with the sizes and
// values of the activation after conv in.
TEST_F(H3VideoEncode3dTest, ProbeZeroDumpsConvInWithoutWriting) {
    ClipModel m{ClipShape{}};
    vxg_test::TempDir dir;
    const std::string dump = dir.file("probe.bin");
    { std::ofstream(dump) << "an earlier, longer dump that must be replaced entirely"; }
    setenv("VX_H3_ENC3D_STOP", "0", 1);
    setenv("VX_H3_ENC3D_DUMP", dump.c_str(), 1);
    m.d.latent_frames = 7;  // not checked while probing
    ASSERT_EQ(VXGgml_MiniMaxH3VideoVaeEncode3D(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    // out is not poisoned in this test: it still holds its initial zeros, so any write by the
    // probing call would show.
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
    const h3::Map want = m.reference(0);
    std::ifstream in(dump, std::ios::binary);
    int32_t ne[4] = {};
    in.read(reinterpret_cast<char*>(ne), sizeof ne);
    // Conv in pads by one and its 3 x 3 x 3 kernel runs at stride 1, so the 6 x 4 map and the 5
    // frames keep their size and the channels become 4.
    EXPECT_EQ(std::vector<int32_t>(ne, ne + 4), (std::vector<int32_t>{6, 4, 4, 5}));
    // Room for one float more than expected makes a dump that is too long show up in gcount, not
    // just one that is too short.
    std::vector<float> values(want.v.size() + 1);
    in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
    ASSERT_EQ(size_t(in.gcount()), want.v.size() * sizeof(float));
    EXPECT_LT(h3::rel_error(values.data(), want.v), 1e-5);  // one F32 convolution of K <= 81: ~81 * 6e-8

    // Without a dump path the probe still has to compute and succeed; point 101 lies after conv
    // out, so nearly the whole network runs and out must still stay untouched.
    unsetenv("VX_H3_ENC3D_DUMP");
    setenv("VX_H3_ENC3D_STOP", "101", 1);
    EXPECT_EQ(VXGgml_MiniMaxH3VideoVaeEncode3D(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

TEST_F(H3VideoEncode3dTest, OtherStopValuesRunTheNetwork) {
    ClipModel m{ClipShape{}};
    // The model has 2 stages, so 3 is the first value past the stage points, 99 lies just under
    // the out norm's code, and -1 is negative.
    for (const char* v : {"3", "99", "-1"}) {
        setenv("VX_H3_ENC3D_STOP", v, 1);
        // The model is reused, so each round wipes the result of the one before it.
        vxg_test::poison(m.out);
        ASSERT_EQ(VXGgml_MiniMaxH3VideoVaeEncode3D(&m.d), 1) << VXGgml_GetLastError();
        EXPECT_LT(m.error(), 1e-4) << v;  // the F32 bound of the runs above
    }
}

// change damages one thing in an otherwise valid model, and message is the full error text
// expected for it.
struct RefuseCase {
    const char* name;
    std::function<void(ClipModel&)> change;
    const char* message;
};

// Messages follow the order of the checks. Height 2 passes conv in, the downsample leaves (2 + 1 -
// 3) / 2 + 1 = 1 row, and the next reflect pad is refused. A conv 2 of 1 x 1 keeps its pad, so 6 x
// 4 grows to 8 x 6 and no longer fits the shortcut.
const RefuseCase kRefusals[] = {
    {"size", [](ClipModel& m) { m.d.size = 271; }, "MiniMaxH3VideoVaeEncode3D: bad descriptor."},
    {"no clip", [](ClipModel& m) { m.d.clip_in = nullptr; }, "MiniMaxH3VideoVaeEncode3D: bad descriptor."},
    {"no frames", [](ClipModel& m) { m.d.frames = 0; }, "MiniMaxH3VideoVaeEncode3D: bad descriptor."},
    {"wrong latent frames", [](ClipModel& m) { m.d.latent_frames = 2; },
     "MiniMaxH3VideoVaeEncode3D: temporal arithmetic produced an unexpected latent frame count."},
    {"Q above the channels", [](ClipModel& m) { m.d.out_channels = 5; },
     "MiniMaxH3VideoVaeEncode3D: 5 output channels of 4."},
    {"one column before a padded conv", [](ClipModel& m) { m.d.width = 1; },
     "MiniMaxH3VideoVaeEncode3D: conv in pads a 1 x 4 map by reflection."},
    {"one row after a stride 2 conv", [](ClipModel& m) { m.d.height = 2; },
     "MiniMaxH3VideoVaeEncode3D: stage 1 block 1 conv 1 pads a 3 x 1 map by reflection."},
    {"quantized kernel of a partial block", [](ClipModel& m) { m.d.conv_out.type = GGML_TYPE_Q4_0; },
     "MiniMaxH3VideoVaeEncode3D: conv out kernel rows of 3 values are not whole blocks of type 2."},
    {"conv 2 missing", [](ClipModel& m) { m.stages[1].block2.conv2.weight = nullptr; },
     "MiniMaxH3VideoVaeEncode3D: stage 1 block 2 conv 2 is missing."},
    {"no temporal taps", [](ClipModel& m) { m.d.conv_in.kt = 0; },
     "MiniMaxH3VideoVaeEncode3D: conv in kernel is empty."},
    {"negative temporal stride", [](ClipModel& m) { m.stages[0].temporal_stride = -1; },
     "MiniMaxH3VideoVaeEncode3D: stage 0 downsample has a bad stride."},
    {"more groups than channels", [](ClipModel& m) { m.d.groups = 2147483647; },
     "MiniMaxH3VideoVaeEncode3D: stage 0 block 1 norm 1 has 2147483647 groups of 4 channels."},
    {"2 high conv 1", [](ClipModel& m) { m.stages[1].block1.conv1.kh = 2; },
     "MiniMaxH3VideoVaeEncode3D: stage 1 block 1 shortcut adds a 3 x 2 map to 3 x 3."},
    {"1 x 1 conv 2", [](ClipModel& m) { m.stages[0].block2.conv2.kw = m.stages[0].block2.conv2.kh = 1; },
     "MiniMaxH3VideoVaeEncode3D: stage 0 block 2 shortcut adds a 6 x 4 map to 8 x 6."},
    {"3 x 3 shortcut", [](ClipModel& m) { m.stages[0].block2.shortcut.kw = m.stages[0].block2.shortcut.kh = 3; },
     "MiniMaxH3VideoVaeEncode3D: stage 0 block 2 shortcut kernel is not 1 x 1."},
    {"65537 temporal taps", [](ClipModel& m) { m.d.conv_out.kt = 65537; },
     "MiniMaxH3VideoVaeEncode3D: graph alloc failed."},
    {"more temporal taps than the graph holds", [](ClipModel& m) { m.d.conv_out.kt = 1000; },
     "MiniMaxH3VideoVaeEncode3D: graph alloc failed."},
    {"INT32_MAX temporal taps", [](ClipModel& m) { m.stages[1].block1.conv2.kt = 2147483647; },
     "MiniMaxH3VideoVaeEncode3D: graph alloc failed."},
    // The clip itself holds more values than int64 counts.
    {"INT32_MAX x INT32_MAX frames", [](ClipModel& m) { m.d.width = m.d.height = 2147483647; },
     "MiniMaxH3VideoVaeEncode3D: conv in over a 2147483649 x 2147483649 x 3 x 5 map makes too many values."},
};

class H3VideoEncode3dRefuseTest : public H3VideoEncode3dTest, public ::testing::WithParamInterface<RefuseCase> {};

// A refusal has to return 0, give the exact message and leave out with its initial zeros.
TEST_P(H3VideoEncode3dRefuseTest, Refuses) {
    ClipModel m{ClipShape{}};
    GetParam().change(m);
    EXPECT_EQ(VXGgml_MiniMaxH3VideoVaeEncode3D(&m.d), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), GetParam().message);
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, H3VideoEncode3dRefuseTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefuseCase>& i) { return h3::case_name(i.param.name); });

TEST_F(H3VideoEncode3dTest, RefusalNamesTheOperator) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the refusal table is the stand-in's";
    ClipModel m{ClipShape{}};
    vxg::platform::metal_standin_set_op_refused(GGML_OP_GROUP_NORM, true);
    EXPECT_EQ(VXGgml_MiniMaxH3VideoVaeEncode3D(&m.d), 0);
    // The operator's name is part of this message because the clip encoder asks for it with
    // name_refused_op; the image encoder's message ends before it.
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3VideoVaeEncode3D: op unsupported by backend: GROUP_NORM");
    // The checks before the reset are EXPECTs, which do not end the test, so it is reached even
    // when one of them fails.
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

}  // namespace
