// The image encoder against the same network in double, and what it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/h3_encoder_kit.h"
#include "testing/h3_video_kit.h"
#include "testing/test_backend.h"

namespace {

namespace h3 = vxg_test::h3;

struct EncShape {
    int W = 8, H = 6, Q = 3, groups = 2;
    bool downsample = true, final_conv = true;
    ggml_type type = GGML_TYPE_F32;
};

struct EncModel {
    explicit EncModel(const EncShape& s) : w(71, s.type) {
        image = w.vector(int64_t(s.W) * s.H * 3, -1.0f, 1.0f);
        stages.resize(2);
        stages[0].block1 = block(4, 4, false);
        stages[0].block2 = block(4, 6, true);
        if (s.downsample) stages[0].downsample = w.conv(3, 6, 6, true), stages[0].downsample_stride = 2;
        stages[1].block1 = block(6, 6, false);
        stages[1].block2 = block(6, 6, false);
        d.size = 240;
        d.stages = 2;
        d.image_in = image;
        d.conv_in = w.conv(3, 3, 4, true);
        d.stage_table = stages.data();
        d.out_norm_scale = w.vector(6, 0.8f, 1.2f);
        d.out_norm_shift = w.vector(6, -0.1f, 0.1f);
        d.conv_out = w.conv(3, 6, 5, true);
        if (s.final_conv) d.final_conv = w.conv(1, 5, 4, true);
        d.width = s.W, d.height = s.H, d.out_channels = s.Q, d.groups = s.groups, d.eps = 1e-5f;
        want = reference();
        out.assign(want.v.size(), 0.0f);
        d.out = out.data();
    }

    VXGH3ResBlock block(int64_t in, int64_t out_c, bool shortcut) {
        VXGH3ResBlock b{};
        b.norm1_scale = w.vector(in, 0.8f, 1.2f);
        b.norm1_shift = w.vector(in, -0.1f, 0.1f);
        b.norm2_scale = w.vector(out_c, 0.8f, 1.2f);
        b.conv1 = w.conv(3, in, out_c, true);
        b.conv2 = w.conv(3, out_c, out_c, false);
        if (shortcut) b.shortcut = w.conv(1, in, out_c, true);
        return b;
    }

    static h3::Map conv(const VXGH3Conv& c, const h3::Map& x, int s) {
        return h3::causal_conv(c.weight, c.type, c.bias, c.kw, c.kh, 1, c.out_channels, x, s, 1);
    }
    h3::Map norm(const h3::Map& x, const float* scale, const float* shift) const {
        return h3::norm_silu(x, d.groups, d.eps, scale, shift);
    }
    h3::Map run_block(const VXGH3ResBlock& b, const h3::Map& x) const {
        h3::Map h = conv(b.conv1, h3::reflect(norm(x, b.norm1_scale, b.norm1_shift), 1, 1, 1, 1), 1);
        h = conv(b.conv2, h3::reflect(norm(h, b.norm2_scale, b.norm2_shift), 1, 1, 1, 1), 1);
        h3::Map s = b.shortcut.weight ? conv(b.shortcut, x, 1) : x;
        h3::add(s, h);
        return s;
    }

    // The kept channels of the network in double.
    h3::Map reference() const {
        h3::Map x = conv(d.conv_in, h3::reflect(h3::map_of(image, d.width, d.height, 3, 1), 1, 1, 1, 1), 1);
        for (const VXGH3EncStage& st : stages) {
            x = run_block(st.block2, run_block(st.block1, x));
            if (!st.downsample.weight) continue;
            if (st.downsample_stride == 2) x = h3::reflect(x, 0, 1, 0, 1);
            x = conv(st.downsample, x, st.downsample_stride);
        }
        x = conv(d.conv_out, h3::reflect(norm(x, d.out_norm_scale, d.out_norm_shift), 1, 1, 1, 1), 1);
        if (d.final_conv.weight) x = conv(d.final_conv, x, 1);
        x.v.resize(size_t(x.w * x.h * d.out_channels));
        x.c = d.out_channels;
        return x;
    }

    double error() const { return h3::rel_error(out.data(), want.v); }

    h3::ConvWeights w;
    const float* image = nullptr;
    std::vector<VXGH3EncStage> stages;
    h3::Map want;
    std::vector<float> out;
    VXGgmlMiniMaxH3VideoVaeEncodeDesc d{};
};

using H3VideoEncodeTest = vxg_test::BackendTest;

struct RunCase {
    const char* name;
    std::function<void(EncShape&)> shape;
    int64_t w, h;
    double tolerance;
};

// Tolerances: F32 3x3 convolutions (a few hundred products each) and group norms, 1e-4;
// F16 kernels make the products round their inputs to F16 (4.9e-4), 2e-3.
const RunCase kRuns[] = {
    {"stride 2 downsample halves", [](EncShape&) {}, 4, 3, 1e-4},
    {"no downsample keeps the size", [](EncShape& s) { s.downsample = false; }, 8, 6, 1e-4},
    {"no final conv", [](EncShape& s) { s.final_conv = false, s.Q = 5; }, 4, 3, 1e-4},
    {"F16 kernels", [](EncShape& s) { s.type = GGML_TYPE_F16; }, 4, 3, 2e-3},
};

class H3VideoEncodeRunTest : public H3VideoEncodeTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(H3VideoEncodeRunTest, MatchesDoubleReference) {
    EncShape s;
    GetParam().shape(s);
    EncModel m(s);
    ASSERT_EQ(m.want.w, GetParam().w);
    ASSERT_EQ(m.want.h, GetParam().h);
    ASSERT_EQ(VXGgml_MiniMaxH3VideoVaeEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), GetParam().tolerance);
}

INSTANTIATE_TEST_SUITE_P(Shapes, H3VideoEncodeRunTest, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return h3::case_name(i.param.name); });

struct RefuseCase {
    const char* name;
    std::function<void(EncModel&)> change;
    const char* message;
};

// stages stages: stage 0, then copies of stage 1.
void repeat_stages(EncModel& m, int stages) {
    m.stages.resize(size_t(stages), m.stages[1]);
    m.d.stages = stages;
    m.d.stage_table = m.stages.data();
}

const RefuseCase kRefusals[] = {
    {"size", [](EncModel& m) { m.d.size = 239; }, "MiniMaxH3VideoVaeEncode: bad descriptor."},
    {"no image", [](EncModel& m) { m.d.image_in = nullptr; }, "MiniMaxH3VideoVaeEncode: bad descriptor."},
    {"no stages", [](EncModel& m) { m.d.stages = 0; }, "MiniMaxH3VideoVaeEncode: bad descriptor."},
    {"Q above the channels", [](EncModel& m) { m.d.out_channels = 5; },
     "MiniMaxH3VideoVaeEncode: 5 output channels of 4."},
    {"one row before a padded conv", [](EncModel& m) { m.d.height = 1; },
     "MiniMaxH3VideoVaeEncode: conv in pads a 8 x 1 map by reflection."},
    {"one row before a stride 2 conv", [](EncModel& m) { m.d.height = 2; },
     "MiniMaxH3VideoVaeEncode: stage 1 block 1 conv 1 pads a 4 x 1 map by reflection."},
    {"quantized kernel of a partial block", [](EncModel& m) { m.stages[1].block2.conv2.type = GGML_TYPE_Q8_0; },
     "MiniMaxH3VideoVaeEncode: stage 1 block 2 conv 2 kernel rows of 3 values are not whole blocks of type 8."},
    {"conv 1 missing", [](EncModel& m) { m.stages[0].block1.conv1.weight = nullptr; },
     "MiniMaxH3VideoVaeEncode: stage 0 block 1 conv 1 is missing."},
    {"channels off", [](EncModel& m) { m.stages[1].block1.conv1.in_channels = 4; },
     "MiniMaxH3VideoVaeEncode: stage 1 block 1 conv 1 takes 4 channels, given 6."},
    {"identity shortcut over new channels", [](EncModel& m) { m.stages[0].block2.shortcut.weight = nullptr; },
     "MiniMaxH3VideoVaeEncode: stage 0 block 2 shortcut adds 4 channels to 6."},
    {"no groups", [](EncModel& m) { m.d.groups = 0; }, "MiniMaxH3VideoVaeEncode: stage 0 block 1 norm 1 has 0 groups."},
    {"more groups than channels", [](EncModel& m) { m.d.groups = 2147483647; },
     "MiniMaxH3VideoVaeEncode: stage 0 block 1 norm 1 has 2147483647 groups of 4 channels."},
    {"1 x 1 conv 1", [](EncModel& m) { m.stages[0].block1.conv1.kw = m.stages[0].block1.conv1.kh = 1; },
     "MiniMaxH3VideoVaeEncode: stage 0 block 1 shortcut adds a 8 x 6 map to 10 x 8."},
    {"4 wide conv 2", [](EncModel& m) { m.stages[1].block2.conv2.kw = 4; },
     "MiniMaxH3VideoVaeEncode: stage 1 block 2 shortcut adds a 4 x 3 map to 3 x 3."},
    {"2 x 2 shortcut", [](EncModel& m) { m.stages[0].block2.shortcut.kw = m.stages[0].block2.shortcut.kh = 2; },
     "MiniMaxH3VideoVaeEncode: stage 0 block 2 shortcut kernel is not 1 x 1."},
    {"more stages than the graph holds", [](EncModel& m) { repeat_stages(m, 100); },
     "MiniMaxH3VideoVaeEncode: graph alloc failed."},
};

class H3VideoEncodeRefuseTest : public H3VideoEncodeTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(H3VideoEncodeRefuseTest, Refuses) {
    EncModel m{EncShape{}};
    GetParam().change(m);
    EXPECT_EQ(VXGgml_MiniMaxH3VideoVaeEncode(&m.d), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), GetParam().message);
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, H3VideoEncodeRefuseTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefuseCase>& i) { return h3::case_name(i.param.name); });

TEST_F(H3VideoEncodeTest, RefusedOperatorEndsTheCall) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the refusal table is the stand-in's";
    EncModel m{EncShape{}};
    vxg::platform::metal_standin_set_op_refused(GGML_OP_IM2COL, true);
    EXPECT_EQ(VXGgml_MiniMaxH3VideoVaeEncode(&m.d), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3VideoVaeEncode: op unsupported by backend.");
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

}  // namespace
