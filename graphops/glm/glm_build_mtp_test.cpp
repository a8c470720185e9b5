// The NextN draft graph: its named inputs and outputs with and without logits, that it
// writes only the block's cache and scores no indexer, and that the cache builds it only
// for a model that holds the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "glm/glm_graph_cache.h"
#include "glm/glm_slot.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_loaded.h"
#include "testing/temp_dir.h"

namespace vxg_glm {
namespace {

using vxg_test::GlmLoaded;

// Loads small generated models for tests that build a draft graph and inspect its tensors; no
// graph is computed here.
class GlmBuildMtp : public ::testing::Test {
protected:
    void SetUp() override { vxg_test::glm_graph_test_env(); }

    // n_nextn sets whether the file holds the draft block. The model comes back even when open()
    // yields no handle, so a test must check handle before it calls model().
    std::unique_ptr<GlmLoaded> load(const char* name, int n_nextn) {
        vxg_test::GlmKitSpec s = vxg_test::glm_dsa_graph_spec();
        s.n_nextn = n_nextn;
        auto m = std::make_unique<GlmLoaded>(s);
        m->open(dir_.file(std::string(name) + ".gguf"), 0, 512, 0, 1);
        return m;
    }

    vxg_test::TempDir dir_;
};

// Checks one named graph input; vectors are passed with ne1 = 1. The ASSERT leaves this helper
// alone, so after a null tensor the calling test carries on with its next check.
void expect_input(const ggml_tensor* t, const char* name, ggml_type type, int64_t ne0, int64_t ne1) {
    ASSERT_NE(t, nullptr) << name;
    EXPECT_STREQ(ggml_get_name(t), name);
    EXPECT_EQ(t->type, type) << name;
    EXPECT_EQ(t->ne[0], ne0) << name;
    EXPECT_EQ(t->ne[1], ne1) << name;
    EXPECT_TRUE((t->flags & GGML_TENSOR_FLAG_INPUT) != 0) << name;
}

TEST_F(GlmBuildMtp, InputsOutputsAndTheCacheItWrites) {
    auto m = load("mtp", 1);
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    ASSERT_TRUE(g.has_mtp);
    const int64_t E = g.hparams.n_embd, V = g.hparams.n_vocab;
    // The per-place input arrays are indexed by place, and places run from 0 to n_gpu, so the
    // layer's device is clamped to that range.
    const int d = std::clamp(g.layers[size_t(g.mtp_layer)].device, 0, g.n_gpu);
    for (const bool flash : {false, true}) {
        for (const bool logits : {false, true}) {
            SCOPED_TRACE(std::string(flash ? "F16 mask" : "F32 mask") + (logits ? ", logits" : ", hidden only"));
            g.flash_attn = flash;
            // An empty cache forces the first acquire below to build. reused starts as true so
            // that reading false proves the call wrote it.
            g.graph_cache.clear();
            bool reused = true;
            // Three tokens over a window of 300 rows: rounded up to whole buckets of 256 that
            // gives 512, which is also the mask's first extent.
            graph_build_result* r = acquire_graph(g, *g.active_slot, 3, 300, 1, logits, &reused, true, 1, 0);
            ASSERT_NE(r, nullptr);
            EXPECT_FALSE(reused);
            EXPECT_EQ(r->n_kv, 512);
            expect_input(r->inp_tokens[d], "mtp_tokens", GGML_TYPE_I32, 3, 1);
            expect_input(r->h_in[d], "mtp_h_in", GGML_TYPE_F32, E, 3);
            const std::string sfx = "." + std::to_string(d);
            expect_input(r->inp_pos[d], ("mtp_pos" + sfx).c_str(), GGML_TYPE_I32, 3, 1);
            expect_input(r->kv_idxs[d], ("mtp_kv_idxs" + sfx).c_str(), GGML_TYPE_I64, 3, 1);
            expect_input(r->kq_mask[d], ("mtp_kq_mask" + sfx).c_str(), flash ? GGML_TYPE_F16 : GGML_TYPE_F32, 512, 3);
            EXPECT_EQ(r->lid_mask[d], nullptr);
            ASSERT_NE(r->h_nextn, nullptr);
            EXPECT_STREQ(ggml_get_name(r->h_nextn), "mtp_h_nextn");
            EXPECT_EQ(r->h_nextn->ne[0], E);
            EXPECT_EQ(r->h_nextn->ne[1], 3);
            // One output was asked for, so out_ids has a single entry and the logits hold exactly
            // one row of V values.
            if (logits) {
                expect_input(r->out_ids, "mtp_out_ids", GGML_TYPE_I32, 1, 1);
                ASSERT_NE(r->logits, nullptr);
                EXPECT_EQ(ggml_nelements(r->logits), V);
            } else {
                EXPECT_EQ(r->out_ids, nullptr);
                EXPECT_EQ(r->logits, nullptr);
            }
            // Only the block's own cache is written, and nothing is scored for top-k.
            const ggml_tensor* cache = g.active_slot->kv[0][size_t(g.mtp_layer)];
            int writes = 0;
            for (int i = 0; i < ggml_graph_n_nodes(r->graph); ++i) {
                const ggml_tensor* n = ggml_graph_node(r->graph, i);
                EXPECT_NE(n->op, GGML_OP_TOP_K);
                EXPECT_NE(n->op, GGML_OP_LIGHTNING_INDEXER);
                if (n->op == GGML_OP_SET_ROWS) {
                    // ggml_set_rows returns a view of its destination, so view_src tells which
                    // cache tensor the node writes.
                    EXPECT_EQ(n->view_src, cache);  // the written tensor
                    ++writes;
                }
            }
            // The count matters because the loop would pass without a single write in the graph.
            EXPECT_EQ(writes, 1);
            // The same window shape is found again; another 256-row bucket is a new graph.
            EXPECT_EQ(acquire_graph(g, *g.active_slot, 3, 260, 1, logits, &reused, true, 1, 0), r);
            EXPECT_TRUE(reused);
            // 260 rows still round up to 512 and find the first graph, while 100 rows fit in 256
            // and need another.
            EXPECT_NE(acquire_graph(g, *g.active_slot, 3, 100, 1, logits, &reused, true, 1, 0), r);
            EXPECT_FALSE(reused);
        }
    }
}

// Asking for a draft graph on a model without the block must give null and leave no entry behind
// in the cache.
TEST_F(GlmBuildMtp, NoGraphWithoutTheBlock) {
    auto m = load("plain", 0);
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    ASSERT_FALSE(g.has_mtp);
    bool reused = true;
    EXPECT_EQ(acquire_graph(g, *g.active_slot, 1, 0, 1, true, &reused, true, 1, 0), nullptr);
    EXPECT_TRUE(g.graph_cache.empty());
}

}  // namespace
}  // namespace vxg_glm
