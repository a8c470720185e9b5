// glm5next graphs of tiny checkpoints built and computed through the graph cache on the
// test's backend: logits against a double reference at dense and sparse lengths and with
// vision rows, the invariances between prefill and decodes and between the fused and the
// decomposed hyper-connections, and the inputs each ubatch shape gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "glm/glm_graph_builder.h"
#include "graphops/glm.h"
#include "glm/glm_slot.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/glm5next_reference.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_kit.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

using vxg_test::GlmKit;
using vxg_test::GlmKitSpec;

GlmKitSpec g5n_spec() { return vxg_test::glm5next_graph_spec(); }

// One ubatch: tokens and the vision rows that replace some of their embeddings.
struct Step {
    std::vector<int32_t> tokens;
    std::vector<int64_t> rows_at;
};

// A prompt, dense decodes up to top_k + kpool - 1, the first sparse decode, a sparse batch
// and a sparse decode.
const std::vector<Step>& steps() {
    static const std::vector<Step> s = {{{3, 17, 8, 41, 5, 22, 9, 30, 12}}, {{7}}, {{19}}, {{2}}, {{44, 6, 13}}, {{28}}};
    return s;
}

// Vision rows at the end of the prompt and at the start of the next ubatch.
const std::vector<Step>& vision_steps() {
    static const std::vector<Step> s = {{{3, 17, 8, 41, 5, 22, 9, 30, 12}, {7, 8}}, {{7, 19}, {0}}, {{2}}, {{44, 6, 13}, {1}}};
    return s;
}

std::vector<double> vision_row(int64_t n_embd, int64_t k) {
    std::vector<double> r(static_cast<size_t>(n_embd));
    for (int64_t i = 0; i < n_embd; ++i) r[size_t(i)] = 0.05 * double((i * 7 + k * 13) % 11) - 0.25;
    return r;
}

class GlmG5nGraph : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VX_CPU_MOE_THREADS", "2", 1);
        for (const char* v : {"VX_GLM_TRACE", "VX_GLM_TP_SHARD", "VX_GLM_GRAPH_CACHE", "VX_GLM_NODES_PER_LAYER"}) {
            unsetenv(v);
        }
    }

    std::unique_ptr<vxg_test::GlmLoadedKit> load(const GlmKitSpec& s, const char* name) {
        auto m = vxg_test::glm_load_kit(s, dir_.file(std::string(name) + ".gguf"));
        EXPECT_NE(m->handle, nullptr) << m->log;
        return m;
    }

    vxg_test::TempDir dir_;
};

// The logits of each step on the active slot; empty once a step fails.
std::vector<std::vector<float>> run(glm_model& m, const std::vector<Step>& ss) {
    std::vector<std::vector<float>> out;
    int64_t k = 0;
    for (const Step& s : ss) {
        std::vector<float> rows;
        for (size_t i = 0; i < s.rows_at.size(); ++i, ++k) {
            for (double v : vision_row(m.hparams.n_embd, k)) rows.push_back(float(v));
        }
        const vxg_test::GlmGraphRun r = vxg_test::glm_run_graph(m, s.tokens, true, rows, s.rows_at);
        if (!r.computed) return {};
        out.push_back(r.logits);
    }
    return out;
}

std::vector<std::vector<double>> reference(const GlmKit& kit, const std::vector<Step>& ss, double* margin) {
    vxg_test::G5nRef ref(kit, {});
    std::vector<std::vector<double>> out;
    int64_t k = 0;
    for (const Step& s : ss) {
        std::vector<std::vector<double>> rows;
        for (size_t i = 0; i < s.rows_at.size(); ++i, ++k) rows.push_back(vision_row(kit.spec().n_embd, k));
        out.push_back(ref.forward(s.tokens, rows, s.rows_at));
    }
    *margin = ref.min_margin();
    return out;
}

double rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
    return vxg_test::relative_error(a, std::vector<double>(b.begin(), b.end()));
}

TEST_F(GlmG5nGraph, LogitsMatchTheReferenceWithFusedAndDecomposedMixing) {
    struct Row {
        const char* name;
        const std::vector<Step>* steps;
        bool native;
    };
    const Row rows[] = {
        {"text", &steps(), true},
        {"text decomposed", &steps(), false},
        {"vision rows", &vision_steps(), true},
    };
    auto m = load(g5n_spec(), "ref");
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    const bool fused_available = g.hc_native;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        g.hc_native = r.native && fused_available;
        g.graph_cache.clear();
        ASSERT_TRUE(reset_active_slot(g));
        const auto got = run(g, *r.steps);
        ASSERT_EQ(got.size(), r.steps->size());
        double margin = 1.0;
        const auto want = reference(m->kit, *r.steps, &margin);
        // F16 caches and expert inputs (2^-11 a term) through four layers, against double.
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_LT(vxg_test::relative_error(got[i], want[i]), 2e-3) << "step " << i;
        }
        // Cell and expert choices must not hinge on rounding for the comparison to hold.
        EXPECT_GT(margin, 2e-5);
    }
}

// Through the export: the forward fills the pooled-indexer inputs and the queued vision
// rows itself, dense and sparse steps alike.
TEST_F(GlmG5nGraph, TheForwardExportMatchesTheReference) {
    auto m = load(g5n_spec(), "export");
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    double margin = 1.0;
    const auto want = reference(m->kit, vision_steps(), &margin);
    std::vector<float> logits(size_t(g.hparams.n_vocab));
    int64_t k = 0;
    for (size_t i = 0; i < vision_steps().size(); ++i) {
        const Step& s = vision_steps()[i];
        if (!s.rows_at.empty()) {
            std::vector<float> rows;
            for (size_t r = 0; r < s.rows_at.size(); ++r, ++k) {
                for (double v : vision_row(g.hparams.n_embd, k)) rows.push_back(float(v));
            }
            ASSERT_EQ(VXGgml_GlmQueueVisionRows(m->handle, rows.data(), int(s.rows_at.size()), int(s.rows_at[0])), 1);
        }
        std::fill(logits.begin(), logits.end(), NAN);
        ASSERT_EQ(VXGgml_GlmForward(m->handle, s.tokens.data(), int(s.tokens.size()), logits.data()), 1) << "step " << i;
        EXPECT_LT(vxg_test::relative_error(logits, want[i]), 2e-3) << "step " << i;  // as above
    }
    EXPECT_GT(margin, 2e-5);
}

TEST_F(GlmG5nGraph, DecomposedMixingEqualsTheFusedOperators) {
    auto m = load(g5n_spec(), "forms");
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    if (!g.hc_native) GTEST_SKIP() << "the backend has no fused hyper-connection kernels";
    const auto fused = run(g, steps());
    g.hc_native = false;
    g.graph_cache.clear();
    ASSERT_TRUE(reset_active_slot(g));
    const auto plain = run(g, steps());
    ASSERT_EQ(plain.size(), fused.size());
    // The same mixing in another order of F32 operations, but an ulp can flip an F16 rounding
    // of a cache row or an expert input downstream: 2^-11 of one term.
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_LT(rel_diff(plain[i], fused[i]), 5e-4) << "step " << i;
}

// The state the KDA layers carry and the cache rows make a batch equal its tokens run one
// at a time. For 2..8 tokens the builder gives each token its own one-row products and
// attention, so on the CPU every value is summed as in its one-token decode: bit for bit.
// Past 8 the tokens share their products and one attention over the batch's cache rows:
// other F32 sums, and an ulp there can flip an F16 rounding of a cache row or an expert
// input: 2^-11 of one of n_embd = 64 terms, ~6e-5 of a product.
TEST_F(GlmG5nGraph, APrefillEqualsItsOneTokenDecodes) {
    auto m = load(g5n_spec(), "prefill");
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    const std::vector<int32_t> prompt = {3, 17, 8, 41, 5, 22, 9, 30, 12, 7, 19, 2, 44};
    for (size_t n : {size_t(3), size_t(8), size_t(13)}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const std::vector<int32_t> toks(prompt.begin(), prompt.begin() + std::ptrdiff_t(n));
        ASSERT_TRUE(reset_active_slot(g));
        const vxg_test::GlmGraphRun batch = vxg_test::glm_run_graph(g, toks);
        ASSERT_TRUE(batch.computed);
        ASSERT_TRUE(reset_active_slot(g));
        vxg_test::GlmGraphRun one;
        for (int32_t t : toks) {
            one = vxg_test::glm_run_graph(g, {t});
            ASSERT_TRUE(one.computed);
        }
        EXPECT_LT(rel_diff(batch.logits, one.logits), 1e-4);
        if (vxg_test::backend_type() == 2 && n <= 8) EXPECT_EQ(batch.logits, one.logits);
    }
}

TEST_F(GlmG5nGraph, InputsFollowTheUbatch) {
    struct Row {
        const char* name;
        std::vector<int32_t> kinds;  // attention.head_count_kv: 0 marks a KDA layer
        int64_t n_past, n_tokens, n_rows;
        bool mask, pool, rows;
    };
    const Row rows[] = {
        {"dense", {2, 0, 2, 0}, 0, 3, 0, true, false, false},
        {"last dense", {2, 0, 2, 0}, 8, 3, 0, true, false, false},
        {"first sparse", {2, 0, 2, 0}, 11, 1, 0, true, true, false},
        {"vision rows", {2, 0, 2, 0}, 0, 3, 2, true, false, true},
        {"only kda", {0, 0, 0, 0}, 11, 2, 0, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GlmKitSpec s = g5n_spec();
        s.head_count_kv = r.kinds;
        auto m = load(s, r.name);
        if (m->handle == nullptr) continue;
        glm_model& g = m->model();
        bool reused = true;
        graph_build_result* gr = acquire_graph(g, *g.active_slot, r.n_tokens, r.n_past, 1, true, &reused, false, 0, r.n_rows);
        ASSERT_NE(gr, nullptr);
        const int place = g.n_gpu > 0 ? 0 : g.n_gpu;
        EXPECT_EQ(gr->kq_mask[place] != nullptr, r.mask);
        EXPECT_EQ(gr->kv_idxs[place] != nullptr, r.mask);
        EXPECT_EQ(gr->inp_pos[place], nullptr);  // no rotary positions
        for (ggml_tensor* t : {gr->pool_cells[place], gr->pool_bias[place], gr->trail_cells[place], gr->trail_vals[place]}) {
            EXPECT_EQ(t != nullptr, r.pool);
        }
        EXPECT_EQ(gr->embd_rows != nullptr, r.rows);
        EXPECT_EQ(gr->embd_idx != nullptr, r.rows);
        if (r.pool) {
            EXPECT_EQ(gr->pool_cells[place]->ne[0], gr->n_kv);
            EXPECT_EQ(gr->pool_bias[place]->ne[0], gr->n_kv / 4);
            EXPECT_EQ(gr->trail_vals[place]->ne[1], 4);
        }
    }
}

}  // namespace
}  // namespace vxg_glm
