// The text encoder against the same layers in double, and the descriptors it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/h3_encoder_kit.h"
#include "testing/test_backend.h"

namespace {

namespace h3 = vxg_test::h3;

struct TextShape {
    int E = 32, H = 8, Hkv = 2, Dh = 8, F = 48, N = 5, layers = 2, A = 0;
    bool causal = true, qk_norm = true, final_norm = true;
    ggml_type type = GGML_TYPE_F32;
};

struct TextModel {
    explicit TextModel(const TextShape& s) : s(s), w(21, s.type) {
        for (int i = 0; i < s.layers; ++i) {
            VXGH3TextLayer l{};
            l.attn_norm = w.vector(s.E, 0.8f, 1.2f);
            l.ffn_norm = w.vector(s.E, 0.8f, 1.2f);
            l.q_norm = s.qk_norm ? w.vector(s.Dh, 0.8f, 1.2f) : nullptr;
            l.k_norm = s.qk_norm ? w.vector(s.Dh, 0.8f, 1.2f) : nullptr;
            l.q = w.linear(s.E, s.H * s.Dh, true);
            l.k = w.linear(s.E, s.Hkv * s.Dh, false);
            l.v = w.linear(s.E, s.Hkv * s.Dh, true);
            l.out = w.linear(s.H * s.Dh, s.E, true);
            l.gate = w.linear(s.E, s.F, false);
            l.up = w.linear(s.E, s.F, true);
            l.down = w.linear(s.F, s.E, true);
            layers.push_back(l);
        }
        out.assign(size_t(s.E * s.N), 0.0f);
        d.size = int32_t(sizeof d), d.layers = s.layers;
        d.hidden_in = w.vector(int64_t(s.E) * s.N, -1.0f, 1.0f);
        d.hidden_out = out.data();
        w.rope(s.Dh, s.N, &d.rope_cos, &d.rope_sin);
        d.final_norm = s.final_norm ? w.vector(s.E, 0.8f, 1.2f) : nullptr;
        d.layer_additions = s.A > 0 ? w.vector(int64_t(s.E) * s.N * s.A, -0.5f, 0.5f) : nullptr;
        d.layer_table = layers.data();
        d.hidden = s.E, d.heads = s.H, d.kv_heads = s.Hkv, d.head_dim = s.Dh, d.tokens = s.N;
        d.causal = s.causal ? 1 : 0, d.eps = 1e-6f, d.additions = s.A;
    }

    std::vector<double> reference() const {
        const int64_t E = d.hidden, N = d.tokens, Dh = d.head_dim;
        h3::Rows x = h3::rows_of(d.hidden_in, E, N);
        const int64_t A = d.layer_additions && d.additions > 0 ? d.additions : 0;
        for (int i = 0; i < d.layers; ++i) {
            const VXGH3TextLayer& l = d.layer_table[i];
            h3::Rows h = h3::rms_rows(x, l.attn_norm, d.eps);
            h3::Rows q = h3::linear(l.q, h), k = h3::linear(l.k, h), v = h3::linear(l.v, h);
            for (int64_t t = 0; t < N; ++t) {
                for (int64_t j = 0; j < d.heads; ++j) {
                    if (l.q_norm) h3::rms(q[size_t(t)], size_t(j * Dh), size_t(Dh), l.q_norm, d.eps);
                    h3::rope(q[size_t(t)], size_t(j * Dh), Dh, d.rope_cos, d.rope_sin, t);
                }
                for (int64_t j = 0; j < d.kv_heads; ++j) {
                    if (l.k_norm) h3::rms(k[size_t(t)], size_t(j * Dh), size_t(Dh), l.k_norm, d.eps);
                    h3::rope(k[size_t(t)], size_t(j * Dh), Dh, d.rope_cos, d.rope_sin, t);
                }
            }
            h3::add(x, h3::linear(l.out, h3::attention(q, k, v, d.heads, d.kv_heads, Dh, d.causal != 0)));
            h = h3::rms_rows(x, l.ffn_norm, d.eps);
            h3::Rows g = h3::linear(l.gate, h);
            const h3::Rows u = h3::linear(l.up, h);
            for (size_t r = 0; r < g.size(); ++r)
                for (size_t c = 0; c < g[r].size(); ++c) g[r][c] = h3::silu(g[r][c]) * u[r][c];
            h3::add(x, h3::linear(l.down, g));
            if (i < A) h3::add(x, h3::rows_of(d.layer_additions + int64_t(i) * E * N, E, N));
        }
        if (d.final_norm) x = h3::rms_rows(x, d.final_norm, d.eps);
        return h3::flat(x);
    }
    double error() const { return h3::rel_error(out.data(), reference()); }

    TextShape s;
    h3::Weights w;
    std::vector<VXGH3TextLayer> layers;
    std::vector<float> out;
    VXGgmlMiniMaxH3TextEncodeDesc d{};
};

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
    ASSERT_EQ(VXGgml_MiniMaxH3TextEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), 1e-4);  // F32 weights, as the causal case
    m.d.additions = 2;
    m.d.layer_additions = nullptr;
    ASSERT_EQ(VXGgml_MiniMaxH3TextEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), 1e-4);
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
