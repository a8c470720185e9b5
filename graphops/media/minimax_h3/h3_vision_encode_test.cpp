// The vision encoder against the same transformer and mergers in double, its probe mode,
// and the descriptors it refuses.
#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/capture_output.h"
#include "testing/graph_test_util.h"
#include "testing/h3_encoder_kit.h"
#include "testing/h3_vision_model.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace {

namespace h3 = vxg_test::h3;
using vxg_test::h3::VisModel;
using vxg_test::h3::VisShape;

// The switches these tests set are environment variables of the whole process. TearDown clears
// them even after a failed ASSERT, so a test may set them without restoring them and the next one
// starts with none of the three.
class H3VisionTest : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        unsetenv("VX_H3_NO_FLASH");
        unsetenv("VX_H3_VIS_STOP");
        unsetenv("VX_H3_VIS_DUMP");
        BackendTest::TearDown();
    }
};

// One run against the reference: shape edits the default model shape, flash false turns flash
// attention off through the environment, and tolerance bounds the error for that precision.
struct RunCase {
    const char* name;
    std::function<void(VisShape&)> shape;
    bool flash;
    double tolerance;
};

class H3VisionRunTest : public H3VisionTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(H3VisionRunTest, MatchesDoubleReference) {
    VisShape s;
    // The shape has to be edited before the model is made from it.
    GetParam().shape(s);
    VisModel m(s);
    if (!GetParam().flash) setenv("VX_H3_NO_FLASH", "1", 1);
    // Marks the output beforehand, so a value the call never writes cannot pass for a result.
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3VisionEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    EXPECT_LT(m.error(), GetParam().tolerance);
}

// Tolerances: F32 products and norms through the layers, 1e-4; flash attention or F16
// weights round K, V or activations to F16 (4.9e-4), 2e-3.
INSTANTIATE_TEST_SUITE_P(
    Shapes, H3VisionRunTest,
    ::testing::Values(RunCase{"two_taps_on_one_layer", [](VisShape&) {}, false, 1e-4},
                      RunCase{"two_taps_flash", [](VisShape&) {}, true, 2e-3},
                      RunCase{"taps_out_of_layer_order", [](VisShape& s) { s.taps = {1, 0}; }, false, 1e-4},
                      RunCase{"no_taps", [](VisShape& s) { s.taps.clear(); }, false, 1e-4},
                      RunCase{"f16", [](VisShape& s) { s.type = GGML_TYPE_F16; }, true, 2e-3}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// Without taps exactly O x R floats are written: the float after them stays untouched.
TEST_F(H3VisionTest, NoTapsWritesOneBlockOfRows) {
    VisShape s;
    s.taps.clear();
    VisModel m(s);
    // One float longer than the rows need, with NaN as the guard. The assign may move the buffer,
    // so the descriptor's pointer is set again below.
    m.out.assign(m.out.size() + 1, std::numeric_limits<float>::quiet_NaN());
    m.d.out = m.out.data();
    setenv("VX_H3_NO_FLASH", "1", 1);
    ASSERT_EQ(VXGgml_MiniMaxH3VisionEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_TRUE(std::isnan(m.out.back())) << "written past the rows";
    EXPECT_LT(m.error(), 1e-4);  // the F32 bound above
}

// Statistics of the embedded patches in double: rms over every value.
double embedded_rms(const VisModel& m) {
    double ss = 0;
    size_t n = 0;
    for (const auto& r : m.embedded())
        for (double v : r) ss += v * v, ++n;
    // The divisor counts all values, as the probe's does when none is NaN or infinite; the default
    // model has 16 x 8 = 128.
    return std::sqrt(ss / double(n));
}

// Covers the printed statistics, the dump file and the untouched output of a probe that stops
// before the first layer.
TEST_F(H3VisionTest, ProbeZeroPrintsAndAppendsWithoutWriting) {
    VisModel m{VisShape{}};
    vxg_test::TempDir dir;
    const std::string dump = dir.file("probe.txt");
    { std::ofstream(dump) << "earlier\n"; }
    setenv("VX_H3_VIS_STOP", "zero", 1);  // atoi reads 0
    setenv("VX_H3_VIS_DUMP", dump.c_str(), 1);
    int ok = 0;
    // Only the call runs inside the capture, so err holds just what the probe printed.
    const std::string err = vxg_test::capture_output(stderr, [&] { ok = VXGgml_MiniMaxH3VisionEncode(&m.d); });
    ASSERT_EQ(ok, 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    // The model's output starts as zeros, so zeros afterwards show that the probe wrote nothing
    // there.
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
    // The shape reads hidden x tokens. rfind from position 0 makes this a prefix test, and the rms
    // is parsed from what follows.
    const std::string head = "[h3-vis-probe] stage 0: 16 x 8, nan/inf=0 of 128 rms=";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    // Printed with six decimals (5e-7); the F32 patch embedding adds ~1e-7.
    EXPECT_NEAR(std::stod(err.substr(head.size())), embedded_rms(m), 1e-4);
    std::ifstream in(dump);
    std::stringstream all;
    all << in.rdbuf();
    // The file keeps its earlier text and gains exactly the line that went to stderr.
    EXPECT_EQ(all.str(), "earlier\n" + err);
}

// Stage 2 follows the last of the model's two layers and is still a probe; 3 and -1 lie outside 0
// to 2 and must give an ordinary run with full output.
TEST_F(H3VisionTest, ProbeAfterLastLayerAndOutsideValues) {
    VisModel m{VisShape{}};
    setenv("VX_H3_VIS_STOP", "2", 1);
    int ok = 0;
    const std::string err = vxg_test::capture_output(stderr, [&] { ok = VXGgml_MiniMaxH3VisionEncode(&m.d); });
    ASSERT_EQ(ok, 1) << VXGgml_GetLastError();
    EXPECT_EQ(err.rfind("[h3-vis-probe] stage 2: 16 x 8, nan/inf=0 of 128 rms=", 0), 0u) << err;
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
    // From here on results are compared within the F32 bound, which flash attention would not
    // keep.
    setenv("VX_H3_NO_FLASH", "1", 1);
    for (const char* v : {"3", "-1"}) {
        setenv("VX_H3_VIS_STOP", v, 1);
        // Marked again for each value, so the second run cannot pass on what the first one wrote.
        vxg_test::poison(m.out);
        ASSERT_EQ(VXGgml_MiniMaxH3VisionEncode(&m.d), 1) << VXGgml_GetLastError();
        EXPECT_LT(m.error(), 1e-4) << v;  // the F32 bound above
    }
}

// One refusal: change edits a finished, valid model, and message is the whole error text, compared
// exactly.
struct RefuseCase {
    const char* name;
    std::function<void(VisModel&)> change;
    const char* message;
};

// Each row breaks one thing in a model that is otherwise accepted, so the message shows which
// check caught it. Several checks share a message, and the order of checks in the entry decides
// which one answers.
const RefuseCase kRefusals[] = {
    {"size", [](VisModel& m) { m.d.size = 159; }, "MiniMaxH3VisionEncode: bad descriptor."},
    {"no mergers", [](VisModel& m) { m.d.mergers = nullptr; }, "MiniMaxH3VisionEncode: bad descriptor."},
    {"no positions", [](VisModel& m) { m.d.positions_in = nullptr; }, "MiniMaxH3VisionEncode: bad descriptor."},
    {"hidden not heads x width", [](VisModel& m) { m.d.head_dim = 4; }, "MiniMaxH3VisionEncode: bad head geometry."},
    {"six tokens in blocks of four", [](VisModel& m) { m.d.tokens = 6; },
     "MiniMaxH3VisionEncode: token count is not a whole number of merge blocks."},
    {"no merge size", [](VisModel& m) { m.d.merge_size = 0; },
     "MiniMaxH3VisionEncode: token count is not a whole number of merge blocks."},
    {"no tap table", [](VisModel& m) { m.d.tap_layers = nullptr; }, "MiniMaxH3VisionEncode: tap layers are missing."},
    {"tap layer never fires", [](VisModel& m) { m.taps[1] = 2; },
     "MiniMaxH3VisionEncode: deepstack tap layers did not all fire."},
    {"negative taps", [](VisModel& m) { m.d.taps = -1; },
     "MiniMaxH3VisionEncode: deepstack tap layers did not all fire."},
    {"merger shape", [](VisModel& m) { m.mergers[2].fc2.out = 9; },
     "MiniMaxH3VisionEncode: merger 2 fc2 is 20 -> 9, expected 20 -> 10."},
    {"block qkv missing", [](VisModel& m) { m.blocks[1].qkv.weight = nullptr; },
     "MiniMaxH3VisionEncode: block 1 qkv projection weight is missing."},
    // The explicit attention's query pieces over 2^30 tokens would outgrow the context.
    {"2^30 tokens without flash attention",
     [](VisModel& m) {
         // The fixture's TearDown removes this again.
         setenv("VX_H3_NO_FLASH", "1", 1);
         // 2^30 is a multiple of 4, so it passes the merge check and gets as far as the node
         // budget. The refusal must come before the inputs are read, because the model's buffers
         // hold only 8 tokens.
         m.d.tokens = 1 << 30;
     },
     "MiniMaxH3VisionEncode: ctx alloc failed."},
};

class H3VisionRefuseTest : public H3VisionTest, public ::testing::WithParamInterface<RefuseCase> {};

// Besides the return value and message, a refused call must leave the output at its initial zeros.
TEST_P(H3VisionRefuseTest, Refuses) {
    VisModel m{VisShape{}};
    GetParam().change(m);
    EXPECT_EQ(VXGgml_MiniMaxH3VisionEncode(&m.d), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), GetParam().message);
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

// gtest takes only letters, digits and underscores in parameter names; these names contain spaces,
// so they go through case_name.
INSTANTIATE_TEST_SUITE_P(Descriptors, H3VisionRefuseTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefuseCase>& i) { return h3::case_name(i.param.name); });

// The stand-in device refusing unary activations ends the call before anything is computed.
TEST_F(H3VisionTest, RefusedOperatorEndsTheCall) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the refusal table is the stand-in's";
    VisModel m{VisShape{}};
    const std::vector<float> before = m.out;
    // GELU is a unary operation in ggml, so the encoder's graph cannot avoid the refused one.
    vxg::platform::metal_standin_set_op_refused(GGML_OP_UNARY, true);
    EXPECT_EQ(VXGgml_MiniMaxH3VisionEncode(&m.d), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3VisionEncode: op unsupported by backend.");
    // The refusal outlives the call, so it is lifted here. The checks above are EXPECTs for that
    // reason: an ASSERT would return early and leave the refusal to later tests.
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(m.out, before);
}

}  // namespace
