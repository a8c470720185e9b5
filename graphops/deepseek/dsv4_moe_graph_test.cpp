/*
 * Builds the shared and routed experts of one layer of a tiny V4 model, runs them on three tokens
 * and compares the sum with a double-precision reference over the same kit weights. The parameter
 * table sends the same check through hashed and scored routing, separate and fused operators,
 * clamped and unclamped activations, and experts on the host.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <vector>

#include "deepseek/dsv4_model_graph.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_reference.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;
using vxg_dsv4::graph_builder;

constexpr int64_t kTokens = 3;

// One row of the table: it sets the kit's configuration, the operators used and the layer under
// test.
struct MoeCase {
    const char* name;
    int layer;
    bool fused;
    bool host_experts;
    float clamp;  // both limits of the layer
    float scale;
    int n_used;
};

class Dsv4MoeGraph : public ::testing::TestWithParam<MoeCase> {};

TEST_P(Dsv4MoeGraph, SharedPlusRoutedMatchesDoubleReference) {
    const MoeCase& k = GetParam();
    Dsv4KitConfig c = dsv4_tiny_config(false);
    c.n_expert_used = k.n_used;
    c.expert_weights_scale = k.scale;
    // Zero leaves the kit's own limits untouched; another value fills both lists for every layer,
    // so indexing by layer is valid.
    if (k.clamp != 0.0f) {
        c.swiglu_clamp_exp.assign(size_t(c.n_layer), k.clamp);
        c.swiglu_clamp_shexp.assign(size_t(c.n_layer), k.clamp);
    }
    const GgufKit kit = make_dsv4_kit(c);
    std::set<int> host;
    if (k.host_experts) host.insert(k.layer);
    auto b = dsv4_uploaded_model(c, kit, 256, k.fused, host);
    ASSERT_TRUE(b);
    dsv4_model& m = b->model();

    Dsv4GraphRun run(m, kTokens);
    const int d = m.layers[size_t(k.layer)].device;
    ggml_tensor* x = run.input(GGML_TYPE_F32, m.n_embd, kTokens, d, "x");
    ggml_tensor* tokens = run.input(GGML_TYPE_I32, kTokens, 1, d, "tokens");
    graph_builder gb(m, run.ctx(), run.graph(), run.record(), kTokens, 0);
    // Built first because `build_moe` takes it as an argument and adds it to the routed sum.
    ggml_tensor* shared = gb.build_shexp(k.layer, x);
    ggml_tensor* out = gb.build_moe(k.layer, x, ggml_reshape_1d(run.ctx(), tokens, kTokens), shared);
    // Inputs get their memory here, so the values are written only afterwards.
    ASSERT_TRUE(run.alloc(out));

    const std::vector<float> xv = seeded_values(size_t(m.n_embd * kTokens), 7, 2.0f);
    // The ids affect only hashed routing; a scored layer chooses from x alone.
    const std::vector<int32_t> tv = {3, 17, 40};
    Dsv4GraphRun::set_f32(x, xv);
    Dsv4GraphRun::set_i32(tokens, tv);
    ASSERT_TRUE(run.compute());

    std::vector<double> want;
    for (int64_t t = 0; t < kTokens; ++t) {
        // Token t occupies n_embd consecutive values starting at t * n_embd, and `want` grows in
        // the same order as the output tensor.
        std::vector<double> xt(xv.begin() + t * m.n_embd, xv.begin() + (t + 1) * m.n_embd);
        const auto s = dsv4_shexp_ref(kit, k.layer, xt, k.clamp);
        const auto r = dsv4_routed_ref(kit, m, k.layer, xt, tv[size_t(t)], k.clamp);
        for (size_t i = 0; i < s.size(); ++i) want.push_back(s[i] + r[i]);
    }
    // F32 gate, up and down products over n_embd and n_ff terms, summed over the chosen
    // experts: ~1e-6, a wide margin for the clamp's and router's transcendental functions.
    EXPECT_LT(relative_error(Dsv4GraphRun::read(out), want), 1e-4) << k.name;
}

// Layer 0 routes by token id, layer 1 by score. A clamp of 0.3 bites on these weights;
// 1e-6 is below the floor and so no clamp at all.
const MoeCase kMoeCases[] = {
    {"hash_decomposed", 0, false, false, 0.0f, 1.5f, 2},
    {"hash_fused", 0, true, false, 0.0f, 1.5f, 2},
    {"scored_decomposed", 1, false, false, 0.0f, 1.5f, 2},
    {"scored_fused", 1, true, false, 0.0f, 1.5f, 2},
    {"clamped_decomposed", 1, false, false, 0.3f, 1.5f, 2},
    {"clamped_fused", 1, true, false, 0.3f, 1.5f, 2},
    {"clamp_floor_fused", 1, true, false, 1e-6f, 1.5f, 2},
    {"unscaled_decomposed", 1, false, false, 0.0f, 0.0f, 2},
    {"unscaled_fused", 1, true, false, 0.0f, 0.0f, 2},
    {"single_expert_normalised", 2, false, false, 0.0f, 1.0f, 1},
    {"single_expert_fused", 2, true, false, 0.0f, 1.0f, 1},
    {"host_experts", 1, false, true, 0.3f, 1.5f, 2},
    {"host_experts_fused_router", 1, true, true, 0.3f, 1.5f, 3},
};

// The names become part of the test names, so they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Cases, Dsv4MoeGraph, ::testing::ValuesIn(kMoeCases),
                         [](const ::testing::TestParamInfo<MoeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vxg_test
