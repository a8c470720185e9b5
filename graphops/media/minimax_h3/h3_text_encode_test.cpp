// The text encoder against the same layers in double, and the descriptors it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/graph_test_util.h"
#include "testing/h3_encoder_kit.h"
#include "testing/h3_text_model.h"
#include "testing/test_backend.h"

namespace {

namespace h3 = vxg_test::h3;
using vxg_test::h3::TextModel;
using vxg_test::h3::TextShape;

struct RunCase {
    const char* name;
    std::function<void(TextShape&)> shape;
    double tolerance;
};

class H3TextEncodeTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(H3TextEncodeTest, MatchesDoubleReference) {
    TextShape s;
    GetParam().shape(s);
    TextModel m(s);
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3TextEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    EXPECT_LT(m.error(), GetParam().tolerance);
}

// Tolerances: F32 products of at most 48 terms through two layers and their RMS norms,
// 1e-4; F16 weights round activations to F16 (4.9e-4), 2e-3; Q8_0 rounds them to 1/254
// of a block's largest value, 2e-2.
INSTANTIATE_TEST_SUITE_P(
    Shapes, H3TextEncodeTest,
    ::testing::Values(RunCase{"causal", [](TextShape&) {}, 1e-4},
                      RunCase{"bidirectional", [](TextShape& s) { s.causal = false; }, 1e-4},
                      RunCase{"no_qk_norm_no_final", [](TextShape& s) { s.qk_norm = s.final_norm = false; }, 1e-4},
                      RunCase{"additions_below_layers", [](TextShape& s) { s.A = 1; }, 1e-4},
                      RunCase{"additions_above_layers", [](TextShape& s) { s.A = 4; }, 1e-4},
                      RunCase{"one_token_causal", [](TextShape& s) { s.N = 1; }, 1e-4},
                      RunCase{"f16", [](TextShape& s) { s.type = GGML_TYPE_F16; }, 2e-3},
                      RunCase{"q8_0", [](TextShape& s) { s.type = GGML_TYPE_Q8_0; }, 2e-2}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// A negative count or a null table adds nothing, whatever the other field says.
TEST_F(H3TextEncodeTest, AdditionsOffAddNothing) {
    TextShape s;
    s.A = 2;
    TextModel m(s);
    m.d.additions = -1;
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3TextEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), 1e-4);  // F32 weights, as the causal case
    m.d.additions = 2;
    m.d.layer_additions = nullptr;
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3TextEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), 1e-4);
}

// Only the slices the layers add are read: a count past them reads no further.
TEST_F(H3TextEncodeTest, AdditionsPastTheLayersAreNotRead) {
    TextShape s;
    s.A = 2;
    TextModel m(s);
    m.d.additions = 2147483647;
    vxg_test::poison(m.out);
    ASSERT_EQ(VXGgml_MiniMaxH3TextEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), 1e-4);  // F32 weights, as the causal case
}

struct RefuseCase {
    const char* name;
    std::function<void(TextModel&)> change;
    const char* message;
};

const RefuseCase kRefusals[] = {
    {"size", [](TextModel& m) { m.d.size = 95; }, "MiniMaxH3TextEncode: bad descriptor."},
    {"no input", [](TextModel& m) { m.d.hidden_in = nullptr; }, "MiniMaxH3TextEncode: bad descriptor."},
    {"no layer table", [](TextModel& m) { m.d.layer_table = nullptr; }, "MiniMaxH3TextEncode: bad descriptor."},
    {"no tokens", [](TextModel& m) { m.d.tokens = 0; }, "MiniMaxH3TextEncode: bad descriptor."},
    {"kv heads not dividing", [](TextModel& m) { m.d.kv_heads = 3; }, "MiniMaxH3TextEncode: bad head geometry."},
    {"no head width", [](TextModel& m) { m.d.head_dim = 0; }, "MiniMaxH3TextEncode: bad head geometry."},
    {"no attention norm", [](TextModel& m) { m.layers[1].attn_norm = nullptr; },
     "MiniMaxH3TextEncode: layer 1 norm is missing."},
    {"no feed-forward norm", [](TextModel& m) { m.layers[0].ffn_norm = nullptr; },
     "MiniMaxH3TextEncode: layer 0 norm is missing."},
    {"k projection shape", [](TextModel& m) { m.layers[0].k.out = 8; },
     "MiniMaxH3TextEncode: layer 0 k projection is 32 -> 8, expected 32 -> 16."},
    {"down projection missing", [](TextModel& m) { m.layers[1].down.weight = nullptr; },
     "MiniMaxH3TextEncode: layer 1 down projection weight is missing."},
    // A feed-forward width that the three projections agree on, past int64 values.
    {"feed-forward width 2^59",
     [](TextModel& m) { m.layers[0].gate.out = m.layers[0].up.out = m.layers[0].down.in = int64_t(1) << 59; },
     "MiniMaxH3TextEncode: layer 0 gate projection of 32 x 576460752303423488 values is too large."},
    // Without a mask nothing else is per pair of tokens: the scores leave int64.
    {"tokens INT32_MAX",
     [](TextModel& m) {
         m.d.tokens = 2147483647;
         m.d.causal = 0;
     },
     "MiniMaxH3TextEncode: attention scores of 2147483647 x 2147483647 x 8 values is too large."},
};

class H3TextRefuseTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(H3TextRefuseTest, Refuses) {
    TextModel m{TextShape{}};
    GetParam().change(m);
    EXPECT_EQ(VXGgml_MiniMaxH3TextEncode(&m.d), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), GetParam().message);
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, H3TextRefuseTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefuseCase>& i) { return h3::case_name(i.param.name); });

TEST_F(H3TextRefuseTest, NullDescriptor) {
    EXPECT_EQ(VXGgml_MiniMaxH3TextEncode(nullptr), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3TextEncode: bad descriptor.");
}

// The stand-in device refusing softmax ends the call before anything is computed.
TEST_F(H3TextRefuseTest, RefusedOperatorEndsTheCall) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the refusal table is the stand-in's";
    TextModel m{TextShape{}};
    const std::vector<float> before = m.out;
    vxg::platform::metal_standin_set_op_refused(GGML_OP_SOFT_MAX, true);
    EXPECT_EQ(VXGgml_MiniMaxH3TextEncode(&m.d), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3TextEncode: op unsupported by backend.");
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(m.out, before);
}

}  // namespace
