#pragma once
// The builder of GLM graphs: it creates the tensors of one ubatch's graph in the record's
// context and records inputs, outputs and traced tensors in it; it computes nothing.

#include <cstdint>
#include <map>
#include <vector>

#include "ggml.h"
#include "glm/glm_graph_cache.h"
#include "glm/glm_model.h"
#include "glm/glm_slot.h"

namespace vxg_glm {

struct graph_builder {
    glm_model& model;
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    graph_build_result* result = nullptr;
    glm_slot* slot = nullptr;
    int64_t n_tokens = 0;
    int64_t n_past = 0;
    int64_t n_kv = 0;
    bool sparse = false;
    int32_t cur_layer = 0;
    int32_t cur_part = 0;
    std::map<ggml_tensor*, ggml_tensor*> stream_memo;

    graph_builder(glm_model& m, graph_build_result& r, glm_slot& s, int64_t tokens, int64_t past, int64_t kv,
                  bool sp)
        : model(m), ctx(r.ctx), graph(r.graph), result(&r), slot(&s), n_tokens(tokens), n_past(past), n_kv(kv),
          sparse(sp) {}

    // The forward graph of the ubatch.
    void build();
    // The glm5next graph: hyper-connection streams, KDA and pooled-indexer layers.
    void build_g5n();
    // One rank's glm5next graph, cut where the ranks' partial sums must be added.
    void build_g5n_rank(int rank);
    // The NextN draft block over the active slot's NextN cache rows.
    void build_mtp();

    ggml_tensor* new_input(ggml_type type, int64_t ne0, int64_t ne1, const char* name, int device);
    // Device place d's positions, causal mask and cache-row inputs, named "<pos>.d",
    // "<mask>.d" and "<rows>.d".
    void step_inputs(int d, const char* pos, const char* mask, const char* rows);
    // Assigns t to device place d's backend where the scheduler may place it there.
    void pin(ggml_tensor* t, int d);

    ggml_tensor* decode_mul_mat(ggml_context* c, ggml_tensor* a, ggml_tensor* b);
    ggml_tensor* decode_mul_mat_id(ggml_context* c, ggml_tensor* experts, ggml_tensor* b, ggml_tensor* ids);
    void decode_prec_set_acc(ggml_tensor* t, ggml_prec precision);

    bool trace_layer(int layer) const;
    void trace(const char* name, int layer, int part, ggml_tensor* t);

    ggml_tensor* build_indexer(int il, int p, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos,
                               ggml_tensor* lid_mask, ggml_tensor* kv_idxs, bool sp);
    ggml_tensor* build_topk_mask(int d, ggml_tensor* kq_mask, ggml_tensor* topk);
    ggml_tensor* build_attention(int il, int p, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos,
                                 ggml_tensor* mask, ggml_tensor* kv_idxs);
    ggml_tensor* build_dense_ffn(int il, int p, ggml_tensor* x);
    ggml_tensor* build_moe(int il, int k, ggml_tensor* x);
    ggml_tensor* build_shexp(int il, int p, ggml_tensor* x);
    // Every expert part's routed output on x's norms, summed in part order, plus the
    // shared expert of part 0.
    ggml_tensor* build_moe_parts(int il, ggml_tensor* x);

    // glm5next pieces.
    ggml_tensor* build_hc_pre(ggml_tensor* streams, ggml_tensor* fn, ggml_tensor* scale, ggml_tensor* base,
                              ggml_tensor** post, ggml_tensor** comb);
    ggml_tensor* build_hc_post(ggml_tensor* y, ggml_tensor* streams, ggml_tensor* post, ggml_tensor* comb);
    ggml_tensor* hc_streams_first(ggml_tensor* streams);
    ggml_tensor* g5n_embedding(ggml_tensor* tok_embd, ggml_tensor* tokens, int device);
    void g5n_outputs(ggml_tensor* streams);
    // The layer's KDA or latent-attention output for part p.
    ggml_tensor* g5n_token_mixer(int il, int p, ggml_tensor* x_norm, ggml_tensor* pos);
    // The attention inputs of device place d (pool inputs when sparse).
    void g5n_attention_inputs(int d);
    ggml_tensor* build_kda(int il, int p, ggml_tensor* x);
    ggml_tensor* build_indexer_g5n(int il, int p, ggml_tensor* x, ggml_tensor* qr, bool sp);
    ggml_tensor* build_topk_mask_g5n(int d, ggml_tensor* kq_mask, ggml_tensor* rows, ggml_tensor* trail_cells,
                                     ggml_tensor* trail_vals);

    // Batched decode: one token for each sequence of result->bd_tokens, each over its own
    // slot's caches, with rank 0's weights.
    void build_batched();
    void build_batched_g5n();
    ggml_tensor* build_attention_bd(int il, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos,
                                    const std::vector<ggml_tensor*>& masks);
    void build_indexer_bd(int il, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos, bool score,
                          std::vector<ggml_tensor*>& topk);
    void build_indexer_g5n_bd(int il, ggml_tensor* x_norm, ggml_tensor* qr, std::vector<ggml_tensor*>& topk);
    ggml_tensor* build_topk_mask_1(int d, ggml_tensor* kq_mask, ggml_tensor* topk, int64_t cols);
    ggml_tensor* build_topk_mask_g5n_1(int d, ggml_tensor* kq_mask, ggml_tensor* rows, ggml_tensor* trail_cells,
                                       ggml_tensor* trail_vals, int64_t cols);
    ggml_tensor* build_kda_bd(int il, ggml_tensor* x);

    // Pieces shared by the ubatch and the batched graphs.
    int64_t attention_heads(int il, int p) const;
    // Every token's absorbed queries [key width, heads, T] and cache rows [row, 1, T].
    void attention_qk(int il, int p, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos, ggml_tensor** q_full,
                      ggml_tensor** k_full);
    // One query column [key width, heads, 1] over rows [0, rows) of cache: [kv_lora, 1, heads].
    ggml_tensor* attend_rows(int d, ggml_tensor* cache, int64_t rows, ggml_tensor* q_col, ggml_tensor* mask,
                             const char* label);
    ggml_tensor* indexer_keys(int il, int p, ggml_tensor* x_norm, ggml_tensor* pos);  // [dim, 1, T]
    void indexer_queries(int il, int p, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos, ggml_tensor** q,
                         ggml_tensor** wts);
    ggml_tensor* indexer_scores(ggml_tensor* cache, int64_t rows, ggml_tensor* q, ggml_tensor* wts, ggml_tensor* lid_mask);
    ggml_tensor* topk_mask(int d, ggml_tensor* kq_mask, ggml_tensor* topk, int64_t cols, int64_t T);
    ggml_tensor* g5n_index_rows(int il, int p, ggml_tensor* x);  // key and gate rows [2 dim, T]
    void g5n_indexer_queries(int il, int p, ggml_tensor* x, ggml_tensor* qr, ggml_tensor** q, ggml_tensor** hw,
                             ggml_tensor** ape);
    // The cache rows [kpool x selected, T] of the best pooled cells, or null.
    ggml_tensor* g5n_pool_select(int il, int p, ggml_tensor* cache, int64_t rows_kv, ggml_tensor* cells_in,
                                 ggml_tensor* bias, ggml_tensor* q, ggml_tensor* hw, ggml_tensor* ape);
    ggml_tensor* topk_mask_g5n(int d, ggml_tensor* kq_mask, ggml_tensor* rows, ggml_tensor* trail_cells,
                               ggml_tensor* trail_vals, int64_t cols, int64_t T);
    ggml_tensor* hc_stream_mean(ggml_tensor* streams);
    struct kda_proj {
        ggml_tensor *qkv = nullptr, *gate = nullptr, *beta = nullptr, *g2 = nullptr;
    };
    int64_t kda_heads(int il, int p) const;
    void kda_projections(int il, int p, ggml_tensor* x, kda_proj& out);
    // The normalised, gated scan output [a c, T] over the given states, which it advances.
    ggml_tensor* kda_mix(int il, int p, const kda_proj& in, ggml_tensor* conv_state, ggml_tensor* state, bool traced);

    // The named graph outputs: logits, or the normalised hidden state (and logits from
    // its out_ids rows when wanted).
    void store_logits(ggml_tensor* logits);
    void store_hidden(ggml_tensor* h);

    // Marks the places of every used layer part, and in flagged those of the head parts
    // of layers for which flag holds.
    void mark_places(bool* used, bool* flagged, bool (*flag)(const glm_layer&)) const;

    // Shared pieces of the layer helpers.
    bool decode_rows() const;  // glm5next verification of 2..8 tokens, one decode row each
    int head_parts() const;
    int expert_parts(int il) const;
    int part_device(int il, int p) const;
    ggml_tensor* rms_norm(ggml_tensor* x, ggml_tensor* w);
    // x normalised for attention with w's norm, and its normalised query latent in *qr.
    ggml_tensor* attn_norm_qr(const glm_layer_rank& w, ggml_tensor* x, ggml_tensor** qr);
    // The normalised query latent of an attention-normed input.
    ggml_tensor* query_latent(const glm_layer_rank& w, ggml_tensor* x_norm);
    ggml_tensor* rope(ggml_tensor* x, ggml_tensor* pos);
    ggml_tensor* swiglu_ffn(ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down, ggml_tensor* x);
};

}  // namespace vxg_glm
