// glm-dsa graphs of tiny checkpoints, built and computed through the graph cache on the
// test's backend: logits against a double reference at dense and sparse lengths, the
// invariances between attention, indexer and tensor-parallel forms, and the graph's
// structure for the switches that add or drop nodes.
#include "glm/glm_graph_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/glm_dsa_reference.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_kit.h"
#include "testing/glm_loaded.h"
#include "testing/glm_read_back.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

using vxg_test::GlmKit;
using vxg_test::GlmKitSpec;

struct Variant {
    const char* name;
    std::function<void(GlmKitSpec&)> shape;
    bool weights_norm = true;
    double weights_scale = 2.5;
    std::vector<bool> indexer;  // empty: every layer
};

using Loaded = vxg_test::GlmLoaded;

class GlmDsaGraph : public ::testing::Test {
protected:
    void SetUp() override { vxg_test::glm_graph_test_env(); }

    std::unique_ptr<Loaded> load(const Variant& v, int tp = 0, int n_ctx = 512) {
        GlmKitSpec s = vxg_test::glm_dsa_graph_spec();
        if (v.shape) v.shape(s);
        auto m = std::make_unique<Loaded>(s);
        const std::string k = m->kit.key("");
        m->kit.gguf().set_bool(k + "expert_weights_norm", v.weights_norm);
        m->kit.gguf().set_f32(k + "expert_weights_scale", float(v.weights_scale));
        if (!v.indexer.empty()) {
            std::vector<int32_t> types(v.indexer.begin(), v.indexer.end());
            m->kit.gguf().set_arr_i32(k + "attention.indexer.types", types);
        }
        m->open(dir_.file(std::string(v.name) + std::to_string(tp) + ".gguf"), tp, n_ctx);
        return m;
    }

    vxg_test::TempDir dir_;
};

std::vector<std::vector<float>> run_steps(glm_model& m) {
    auto out = vxg_test::glm_run_steps(m);
    EXPECT_EQ(out.size(), vxg_test::glm_dsa_steps().size());
    return out;
}

double rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<double> bd(b.begin(), b.end());
    return vxg_test::relative_error(a, bd);
}

TEST_F(GlmDsaGraph, LogitsMatchTheReferenceAtDenseAndSparseLengths) {
    const Variant rows[] = {
        {"full", nullptr},
        {"plain_routing", nullptr, false, 1.0},
        {"scale_zero", nullptr, false, 0.0},
        {"one_expert", [](GlmKitSpec& s) { s.n_expert_used = 1; }},
        {"no_shared", [](GlmKitSpec& s) { s.n_expert_shared = 0; }},
        {"no_rope", [](GlmKitSpec& s) { s.n_rot = 0; s.head_k = 48; }},
        {"indexer_gap", nullptr, true, 2.5, {true, true, false}},
    };
    for (const Variant& v : rows) {
        SCOPED_TRACE(v.name);
        auto m = load(v);
        if (m->handle == nullptr) continue;
        vxg_test::GlmDsaRefOptions opt;
        opt.weights_norm = v.weights_norm;
        opt.weights_scale = v.weights_scale;
        opt.has_indexer = v.indexer;
        vxg_test::GlmDsaRef ref(m->kit, opt);
        const auto got = run_steps(m->model());
        for (size_t i = 0; i < got.size(); ++i) {
            const std::vector<double> want = ref.forward(vxg_test::glm_dsa_steps()[i]);
            // F16 caches and expert weights (their inputs rounded to F16: 2^-11 a term) through
            // the layers, against the double reference.
            EXPECT_LT(vxg_test::relative_error(got[i], want), 2e-3) << "step " << i;
        }
        // Selections must not hinge on rounding for the comparison to hold.
        EXPECT_GT(ref.min_margin(), 2e-5);
    }
}

TEST_F(GlmDsaGraph, FlashAndExplicitAttentionFusedAndPlainIndexerAgree) {
    auto m = load({"forms", nullptr});
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    std::vector<std::vector<float>> base;
    for (int form = 0; form < 4; ++form) {
        g.flash_attn = (form & 1) != 0;
        g.fused_indexer = (form & 2) != 0;
        g.graph_cache.clear();
        ASSERT_TRUE(reset_active_slot(g));
        const auto got = run_steps(g);
        if (form == 0) {
            base = got;
            continue;
        }
        // Flash attention rounds Q to F16 and the F16 masks differ in form: 2^-11 a term.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_LT(rel_diff(got[i], base[i]), 2e-3) << form << " step " << i;
    }
}

TEST_F(GlmDsaGraph, TwoRanksGiveTheLogitsOfOne) {
    auto one = load({"tp1", nullptr});
    if (one->handle == nullptr) return;
    const auto want = run_steps(one->model());
    for (const char* shard : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("shard ") + shard);
        vxg_test::ScopedEnv env{{"VX_GLM_TP_OVERSUBSCRIBE", "1"}, {"VX_GLM_TP_SHARD", shard}};
        auto two = load({"tp2", nullptr}, 2);
        if (two->handle == nullptr) continue;
        ASSERT_EQ(two->model().n_rank, 2);
        const auto got = run_steps(two->model());
        // The shards reorder sums, and an ulp can flip an F16 rounding of a cache row or an
        // expert input: 2^-11 of one term, over the layers.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_LT(rel_diff(got[i], want[i]), 5e-4) << "step " << i;
    }
}

int count_ops(const graph_build_result& g, ggml_op op) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) n += ggml_graph_node(g.graph, i)->op == op ? 1 : 0;
    return n;
}

std::vector<ggml_tensor*> nodes_of(const graph_build_result& g, ggml_op op) {
    std::vector<ggml_tensor*> out;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
        if (ggml_graph_node(g.graph, i)->op == op) out.push_back(ggml_graph_node(g.graph, i));
    }
    return out;
}

TEST_F(GlmDsaGraph, StructureFollowsTheSwitches) {
    struct Row {
        Variant v;
        int64_t n_past, n_tokens;
        bool sparse;
        int scale_nodes, div_nodes, concat_nodes, rope_nodes;
    };
    // Three layers: a dense lead and two MoE layers; the indexer of every layer unless noted.
    const Row rows[] = {
        {{"dense", nullptr}, 0, 3, false, 2, 2, 6, 9},
        {{"at_top_k", nullptr}, 3, 1, false, 2, 2, 6, 9},
        {{"sparse", nullptr}, 4, 1, true, 5, 2, 6, 12},
        {{"unscaled", nullptr, false, 1.0}, 0, 3, false, 0, 0, 6, 9},
        {{"scale_zero", nullptr, true, 0.0}, 0, 3, false, 0, 2, 6, 9},
        {{"no_rope", [](GlmKitSpec& s) { s.n_rot = 0; }}, 4, 1, true, 5, 2, 0, 0},
        {{"gap", nullptr, true, 2.5, {true, true, false}}, 4, 1, true, 4, 2, 6, 10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.v.name);
        auto m = load(r.v);
        if (m->handle == nullptr) continue;
        glm_model& g = m->model();
        g.flash_attn = false;  // one soft-max per layer shows which mask it reads
        g.fused_indexer = false;  // the plain scores show as one sum per indexer layer
        bool reused = true;
        graph_build_result* gr = acquire_graph(g, *g.active_slot, r.n_tokens, r.n_past, 1, true, &reused);
        ASSERT_NE(gr, nullptr);
        EXPECT_EQ(gr->sparse, r.sparse);
        const int layers = g.hparams.n_layer;
        int idx_layers = 0;
        for (int il = 0; il < layers; ++il) idx_layers += g.layers[size_t(il)].has_indexer ? 1 : 0;
        const int place = g.n_gpu > 0 ? 0 : 0;
        EXPECT_EQ(gr->lid_mask[place] != nullptr, r.sparse);
        // Latent rows in every layer, indexer keys in every indexer layer, and the top-k
        // rows of every indexer layer when sparse.
        EXPECT_EQ(count_ops(*gr, GGML_OP_SET_ROWS), layers + idx_layers + (r.sparse ? idx_layers : 0));
        EXPECT_EQ(count_ops(*gr, GGML_OP_TOP_K), r.sparse ? idx_layers : 0);
        EXPECT_EQ(count_ops(*gr, GGML_OP_SUM_ROWS) - r.div_nodes, r.sparse ? idx_layers : 0);
        EXPECT_EQ(count_ops(*gr, GGML_OP_FILL), r.sparse ? 2 * idx_layers : 0);
        EXPECT_EQ(count_ops(*gr, GGML_OP_SCALE), r.scale_nodes);
        EXPECT_EQ(count_ops(*gr, GGML_OP_DIV), r.div_nodes);
        EXPECT_EQ(count_ops(*gr, GGML_OP_CONCAT), r.concat_nodes);
        EXPECT_EQ(count_ops(*gr, GGML_OP_ROPE), r.rope_nodes);
        const std::vector<ggml_tensor*> sm = nodes_of(*gr, GGML_OP_SOFT_MAX);
        ASSERT_EQ(int(sm.size()), layers);
        for (int il = 0; il < layers; ++il) {
            ggml_tensor* mask = sm[size_t(il)]->src[1];
            if (!r.sparse) {
                EXPECT_EQ(mask, gr->kq_mask[place]) << il;
            } else if (g.layers[size_t(il)].has_indexer) {
                EXPECT_EQ(mask->op, GGML_OP_ADD) << il;
            } else {
                EXPECT_EQ(mask, sm[size_t(il) - 1]->src[1]) << il;  // the last indexer layer's mask
            }
        }
    }
}

TEST_F(GlmDsaGraph, OutputsFollowWhatTheResultWants) {
    auto m = load({"outputs", nullptr});
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    bool reused = false;
    graph_build_result* both = acquire_graph(g, *g.active_slot, 2, 0, 1, true, &reused, true);
    ASSERT_NE(both, nullptr);
    EXPECT_NE(both->logits, nullptr);
    ASSERT_NE(both->h_nextn, nullptr);
    EXPECT_STREQ(ggml_get_name(both->h_nextn), "h_nextn");
    EXPECT_STREQ(ggml_get_name(both->logits), "logits");
    EXPECT_TRUE(both->traces.empty());  // tracing unset adds nothing
    graph_build_result* none = acquire_graph(g, *g.active_slot, 2, 0, 1, false, &reused);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->logits, nullptr);
    EXPECT_EQ(none->h_nextn, nullptr);
    EXPECT_EQ(none->out_ids, nullptr);
    EXPECT_EQ(ggml_graph_get_tensor(none->graph, "logits"), nullptr);
}

// Products of 2..8 verification tokens on glm5next are taken per token so that each row
// equals its one-token decode; here they must also equal the plain product.
TEST(GlmDecodeProducts, TokenByTokenFormsEqualThePlainProducts) {
    glm_model model;
    model.hparams.is_glm5next = true;
    glm_slot slot;
    const int64_t T = 3;
    graph_build_result r;
    r.ctx = ggml_init({size_t(8) << 20, nullptr, false});
    ASSERT_NE(r.ctx, nullptr);
    r.graph = ggml_new_graph(r.ctx);
    graph_builder b(model, r, slot, T, 5, 256, false);
    ggml_context* c = r.ctx;
    uint32_t seed = 1;
    auto fill = [&](ggml_tensor* t) {
        float* d = static_cast<float*>(t->data);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            seed = seed * 1664525u + 1013904223u;
            d[i] = float(int(seed >> 20) % 17 - 8) / 8.0f;
        }
        return t;
    };
    ggml_tensor* even = fill(ggml_new_tensor_2d(c, GGML_TYPE_F32, 16, 8));  // one batched product
    ggml_tensor* odd = fill(ggml_new_tensor_2d(c, GGML_TYPE_F32, 15, 8));   // one product per token
    ggml_tensor* x16 = fill(ggml_new_tensor_2d(c, GGML_TYPE_F32, 16, T));
    ggml_tensor* x15 = fill(ggml_new_tensor_2d(c, GGML_TYPE_F32, 15, T));
    ggml_tensor* experts = fill(ggml_new_tensor_3d(c, GGML_TYPE_F32, 16, 8, 4));
    ggml_tensor* xe = fill(ggml_new_tensor_3d(c, GGML_TYPE_F32, 16, 2, T));
    ggml_tensor* ids = ggml_new_tensor_2d(c, GGML_TYPE_I32, 2, T);
    const int32_t id_values[] = {0, 3, 2, 1, 3, 0};
    std::copy(std::begin(id_values), std::end(id_values), static_cast<int32_t*>(ids->data));

    const std::pair<ggml_tensor*, ggml_tensor*> pairs[] = {
        {b.decode_mul_mat(c, even, x16), ggml_mul_mat(c, even, x16)},
        {b.decode_mul_mat(c, odd, x15), ggml_mul_mat(c, odd, x15)},
        {b.decode_mul_mat_id(c, experts, xe, ids), ggml_mul_mat_id(c, experts, xe, ids)},
    };
    EXPECT_EQ(pairs[0].first->op, GGML_OP_RESHAPE);
    EXPECT_EQ(pairs[1].first->op, GGML_OP_CONCAT);
    EXPECT_EQ(pairs[2].first->op, GGML_OP_CONCAT);
    for (const auto& [got, want] : pairs) {
        ggml_build_forward_expand(r.graph, got);
        ggml_build_forward_expand(r.graph, want);
    }
    ASSERT_EQ(ggml_graph_compute_with_ctx(c, r.graph, 1), GGML_STATUS_SUCCESS);
    for (const auto& [got, want] : pairs) {
        ASSERT_TRUE(ggml_are_same_shape(got, want));
        const float* g = static_cast<const float*>(got->data);
        for (int64_t i = 0; i < ggml_nelements(want); ++i) {
            EXPECT_FLOAT_EQ(g[i], static_cast<const float*>(want->data)[i]) << ggml_op_name(got->op) << " " << i;
        }
    }
}

}  // namespace
}  // namespace vxg_glm
