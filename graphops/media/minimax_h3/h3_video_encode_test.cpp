// The image encoder against the same network in double, and what it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/graph_test_util.h"
#include "testing/h3_encoder_kit.h"
#include "testing/h3_video_kit.h"
#include "testing/h3_image_encoder_model.h"
#include "testing/test_backend.h"

namespace {

namespace h3 = vxg_test::h3;

using vxg_test::h3::image::EncShape;
using vxg_test::h3::image::EncModel;

using H3VideoEncodeTest = vxg_test::BackendTest;

// shape edits a default EncShape before the model is built; w and h are the latent size expected
// from it.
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

// Runs the encoder on a model and compares it with the double network. The reference's size is
// checked first, so each case is known to cover the shape it names.
TEST_P(H3VideoEncodeRunTest, MatchesDoubleReference) {
    EncShape s;
    GetParam().shape(s);
    EncModel m(s);
    // The default 8 x 6 image is halved to 4 x 3 by the stride 2 downsample: (8 + 1 - 3) / 2 + 1 =
    // 4 and (6 + 1 - 3) / 2 + 1 = 3.
    ASSERT_EQ(m.want.w, GetParam().w);
    ASSERT_EQ(m.want.h, GetParam().h);
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3VideoVaeEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), GetParam().tolerance);
}

// Test names may hold just letters, digits and underscores, so the spaced case names go through
// case_name first.
INSTANTIATE_TEST_SUITE_P(Shapes, H3VideoEncodeRunTest, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return h3::case_name(i.param.name); });

// A block's kernels need only add up to the map its shortcut meets: 5 x 5 then 1 x 1 around
// pads of one keep it.
TEST_F(H3VideoEncodeTest, BlockKernelsThatAddUpNeedNotBe3x3) {
    EncModel m{EncShape{}};
    // With pads of one, 5 x 5 takes 8 x 6 to 6 x 4, as 8 + 2 - 5 + 1 = 6, and 1 x 1 then takes it
    // back to 8 x 6, as 6 + 2 - 1 + 1 = 8.
    m.stages[0].block1.conv1 = m.w.conv(5, 4, 4, true);
    m.stages[0].block1.conv2 = m.w.conv(1, 4, 4, false);
    // The reference made with the model belongs to the old kernels, so it is computed again once
    // both are replaced.
    m.want = m.reference();
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3VideoVaeEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), 1e-4);  // the F32 bound of the runs above
}

// change edits the finished model, so the descriptor and its stages can be made inconsistent in
// ways a shape could not express.
struct RefuseCase {
    const char* name;
    std::function<void(EncModel&)> change;
    const char* message;
};

// stages stages: stage 0, then copies of stage 1.
void repeat_stages(EncModel& m, int stages) {
    // The copies share stage 1's weights, as the records hold pointers. They can be chained
    // because stage 1 gives out the channels it takes in.
    m.stages.resize(size_t(stages), m.stages[1]);
    m.d.stages = stages;
    // Growing the vector can move its storage, so the descriptor's pointer is set again after the
    // resize.
    m.d.stage_table = m.stages.data();
}

// Sizes in the messages follow from the 8 x 6 image. A 1 x 1 conv 1 keeps its pad and gives 10 x
// 8, which the 3 x 3 conv 2 preserves, so the 8 x 6 shortcut does not fit. A conv 2 that is 4 wide
// turns 4 columns into 4 + 2 - 4 + 1 = 3. The 100 stages fit as shapes but need more tensors than
// the fixed node budget allows.
const RefuseCase kRefusals[] = {
    {"size", [](EncModel& m) { m.d.size = 239; }, "MiniMaxH3VideoVaeEncode: bad descriptor."},
    // The image itself holds more values than int64 counts.
    {"INT32_MAX x INT32_MAX image", [](EncModel& m) { m.d.width = m.d.height = 2147483647; },
     "MiniMaxH3VideoVaeEncode: conv in over a 2147483649 x 2147483649 x 3 x 1 map makes too many values."},
    // kw x kh itself past int64.
    {"kernel of 2^40 x 2^40",
     [](EncModel& m) { m.d.conv_in.kw = m.d.conv_in.kh = int64_t(1) << 40; },
     "MiniMaxH3VideoVaeEncode: conv in kernel of 1099511627776 x 1099511627776 x 1 taps over 3 x 4 channels is past "
     "64 bits."},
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

// The whole message is compared, so rewording a check means changing this table too. The last line
// shows that a refused call has not touched out.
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
    // Convolutions go through IM2COL, so refusing it hits the encoder's graph although its shapes
    // are sound.
    vxg::platform::metal_standin_set_op_refused(GGML_OP_IM2COL, true);
    EXPECT_EQ(VXGgml_MiniMaxH3VideoVaeEncode(&m.d), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3VideoVaeEncode: op unsupported by backend.");
    // Clears the refusal so that later tests in the process get the operator back.
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

}  // namespace
