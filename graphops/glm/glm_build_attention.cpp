// The attention side of a GLM layer: the sparse-attention indexer with its top-k mask and
// multi-head latent attention over the slot's compressed cache.
#include <algorithm>
#include <cmath>

#include "glm/glm_graph_builder.h"
#include "runtime/attention/flash_attn_guarded.h"

namespace vxg_glm {
namespace {

// Rows [0, rows) of a cache as [width, 1, rows] (keys of one head).
ggml_tensor* cache_rows_3d(ggml_context* ctx, ggml_tensor* cache, int64_t width, int64_t rows, bool head_middle) {
    // Both shapes are views of the same bytes, without a copy. The indexer wants the single head
    // in the middle, matching its queries of [dim, heads, tokens]; attention wants the rows in
    // dimension 1, where matrix products and flash attention expect keys.
    if (head_middle) return ggml_view_3d(ctx, cache, width, 1, rows, cache->nb[1], cache->nb[1], 0);
    return ggml_view_3d(ctx, cache, width, rows, 1, cache->nb[1], cache->nb[1] * size_t(rows), 0);
}

}  // namespace

// Projects the input to one key per token, normalizes it, applies the learned scale and bias, and
// rotates it by position. Keys are cached in this finished form, so later steps score against them
// without repeating any of it.
ggml_tensor* graph_builder::indexer_keys(int il, int p, ggml_tensor* x_norm, ggml_tensor* pos) {
    const glm_hparams& hp = model.hparams;
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[p];
    ggml_tensor* rot = model.indexer_rot[part_device(il, p)];
    ggml_tensor* k = decode_mul_mat(ctx, w.indexer_attn_k, x_norm);
    k = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, k, 0.0f), w.indexer_k_norm), w.indexer_k_norm_b);
    k = rope(ggml_reshape_3d(ctx, k, hp.indexer_head_dim, 1, n_tokens), pos);
    // indexer_queries multiplies by the same matrix. The two must change together, since cached
    // keys already carry it.
    if (rot != nullptr) k = ggml_mul_mat(ctx, rot, k);
    return k;
}

// Queries come from the reduced query input qr, while the per-head weights come from the full
// normalized input. The 1/sqrt(heads * dim) factor sits on the weights, which scales the final sum
// just as scaling each dot product would: 4 heads of 16 dimensions give 1/8.
void graph_builder::indexer_queries(int il, int p, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos,
                                    ggml_tensor** q, ggml_tensor** wts) {
    const glm_hparams& hp = model.hparams;
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[p];
    const int64_t dim = hp.indexer_head_dim, heads = hp.indexer_n_head;
    ggml_tensor* rot = model.indexer_rot[part_device(il, p)];
    *q = rope(ggml_reshape_3d(ctx, decode_mul_mat(ctx, w.indexer_attn_q_b, qr), dim, heads, n_tokens), pos);
    if (rot != nullptr) *q = ggml_mul_mat(ctx, rot, *q);
    *wts = ggml_scale(ctx, decode_mul_mat(ctx, w.indexer_proj, x_norm), 1.0f / std::sqrt(float(heads * dim)));
}

// The score of a cache row for a token is the sum over heads of weight times relu(query · key),
// plus the mask. The fused operator takes the same inputs and replaces the steps after it. The
// token count comes from q, so a caller may pass fewer tokens than the graph has.
ggml_tensor* graph_builder::indexer_scores(ggml_tensor* cache, int64_t rows, ggml_tensor* q, ggml_tensor* wts,
                                           ggml_tensor* lid_mask) {
    const int64_t T = q->ne[2];
    ggml_tensor* K = cache_rows_3d(ctx, cache, model.hparams.indexer_head_dim, rows, true);
    if (model.fused_indexer) return ggml_lightning_indexer(ctx, q, K, wts, lid_mask);
    // After the permutes the keys are [dim, rows, 1] and the queries [dim, tokens, heads]; the one
    // key head is broadcast over all query heads, giving [rows, tokens, heads].
    ggml_tensor* s = ggml_mul_mat(ctx, ggml_permute(ctx, K, 0, 2, 1, 3), ggml_permute(ctx, q, 0, 2, 1, 3));
    decode_prec_set_acc(s, GGML_PREC_F32);
    // Heads move to dimension 0 so that the weights of [heads, tokens] broadcast over the rows and
    // the row sum below adds up the heads.
    s = ggml_relu(ctx, ggml_cont(ctx, ggml_permute(ctx, s, 2, 1, 0, 3)));  // [heads, tokens, rows]
    s = ggml_sum_rows(ctx, ggml_mul(ctx, s, wts));
    s = ggml_cont(ctx, ggml_permute(ctx, s, 2, 1, 0, 3));  // [rows, tokens, 1]
    // The mask may be F16, and it is added last so that no head weight touches it.
    return ggml_add(ctx, ggml_reshape_2d(ctx, s, rows, T), ggml_cast(ctx, lid_mask, GGML_TYPE_F32));
}

ggml_tensor* graph_builder::build_indexer(int il, int p, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos,
                                          ggml_tensor* lid_mask, ggml_tensor* kv_idxs, bool sp) {
    const int64_t dim = model.hparams.indexer_head_dim;
    ggml_tensor* k = indexer_keys(il, p, x_norm, pos);
    ggml_tensor* cache = slot->idx[p][size_t(il)];
    // Keys are stored even when no selection is made, because later sparse tokens will score these
    // rows. The scores read the cache through a separate view with no edge to this write, so the
    // write is put into the graph first.
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, cache, ggml_reshape_2d(ctx, k, dim, n_tokens), kv_idxs));
    if (!sp) return nullptr;
    ggml_tensor *q = nullptr, *wts = nullptr;
    indexer_queries(il, p, x_norm, qr, pos, &q, &wts);
    ggml_tensor* scores = indexer_scores(cache, n_kv, q, wts, lid_mask);
    // There cannot be more picks than rows: n_kv 256 with a top_k of 2048 selects 256.
    return ggml_cont(ctx, ggml_top_k(ctx, scores, int(std::min<int64_t>(n_kv, model.hparams.indexer_top_k))));
}

ggml_tensor* graph_builder::build_topk_mask(int d, ggml_tensor* kq_mask, ggml_tensor* topk) {
    trace("topk", cur_layer, cur_part, topk);
    return topk_mask(d, kq_mask, topk, n_kv, n_tokens);
}

// Starts from a mask of -inf, writes 0 at the selected columns and adds the ordinary mask. With 4
// columns, picks {2, 0} and an ordinary mask of [0, 0, -inf, -inf], the result is [0, -inf, -inf,
// -inf]: a pick cannot reopen a masked row.
ggml_tensor* graph_builder::topk_mask(int d, ggml_tensor* kq_mask, ggml_tensor* topk, int64_t cols, int64_t T) {
    const int64_t k = topk->ne[0];
    ggml_tensor* full = ggml_fill(ctx, kq_mask, -INFINITY);
    // The tensor is written and read through views, so the output flag keeps the graph allocator
    // from reusing its memory in between.
    ggml_set_output(full);
    // Each mask cell becomes a row of width 1, which lets the row scatter address single columns
    // separately for each token.
    ggml_tensor* rows = ggml_view_3d(ctx, full, 1, cols, T, full->nb[0], full->nb[1], 0);
    ggml_tensor* sel = ggml_view_3d(ctx, topk, k, T, 1, topk->nb[1], topk->nb[1] * size_t(T), 0);
    ggml_tensor* zeros = ggml_fill(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, k, T), 0.0f);
    ggml_tensor* set = ggml_set_rows(ctx, rows, zeros, sel);
    // Read through the scatter's result and not through full, so the addition depends on the zeros
    // having been written.
    ggml_tensor* mask = ggml_add(ctx, ggml_view_2d(ctx, set, cols, T, full->nb[1], 0), kq_mask);
    for (ggml_tensor* t : {full, zeros, set, mask}) pin(t, d);
    return mask;
}

// Builds queries that match the compressed cache. Instead of expanding each cached latent to a key
// with attn_k_b, that matrix is applied to the query, which gives the same dot product while the
// cache keeps one short row per token shared by all heads.
void graph_builder::attention_qk(int il, int p, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos,
                                 ggml_tensor** q_full, ggml_tensor** k_full) {
    const glm_hparams& hp = model.hparams;
    const glm_layer& layer = model.layers[size_t(il)];
    const glm_layer_rank& w = layer.ranks[p];
    const int64_t n_h = attention_heads(il, p);
    const int64_t head_k = hp.head_k, n_rot = hp.n_rot, nope = hp.head_k_nope, lora = hp.kv_lora_rank;

    ggml_tensor* q = decode_mul_mat(ctx, w.attn_q_b, qr);  // [n_h * head_k, tokens]
    ggml_tensor* kv = decode_mul_mat(ctx, w.attn_kv_a_mqa, x_norm);
    // Each query head holds its position-free part first and its rotary part after it; the
    // projected key row holds the latent and then its rotary part. Only the rotary parts are
    // rotated and only the latent is normalized.
    if (n_rot > 0) {
        const size_t es = ggml_element_size(q);
        ggml_tensor* q_nope = ggml_view_3d(ctx, q, nope, n_h, n_tokens, size_t(head_k) * es, q->nb[1], 0);
        ggml_tensor* q_pe = ggml_view_3d(ctx, q, n_rot, n_h, n_tokens, size_t(head_k) * es, q->nb[1], size_t(nope) * es);
        ggml_tensor* c = ggml_view_2d(ctx, kv, lora, n_tokens, kv->nb[1], 0);
        ggml_tensor* k_pe =
            ggml_view_3d(ctx, kv, n_rot, 1, n_tokens, kv->nb[1], kv->nb[1], size_t(lora) * ggml_element_size(kv));
        q_pe = rope(q_pe, pos);
        k_pe = rope(k_pe, pos);
        c = rms_norm(c, w.attn_kv_a_norm);
        ggml_tensor* q_abs = ggml_permute(ctx, ggml_mul_mat(ctx, w.attn_k_b, ggml_permute(ctx, q_nope, 0, 2, 1, 3)), 0, 2, 1, 3);
        *q_full = ggml_concat(ctx, q_abs, q_pe, 0);
        *k_full = ggml_concat(ctx, ggml_reshape_3d(ctx, c, lora, 1, n_tokens), k_pe, 0);
    } else {
        ggml_tensor* c = rms_norm(kv, w.attn_kv_a_norm);
        ggml_tensor* q3 = ggml_reshape_3d(ctx, q, head_k, n_h, n_tokens);
        *q_full = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, w.attn_k_b, ggml_permute(ctx, q3, 0, 2, 1, 3)), 0, 2, 1, 3));
        *k_full = ggml_reshape_3d(ctx, c, lora, 1, n_tokens);
    }
}

// When attention is sharded (bit 0 of tp_shard, two ranks or more), rank p has the heads between
// its two bounds: bounds 0, 6, 12 give rank 1 six heads. Otherwise a rank has all of them.
int64_t graph_builder::attention_heads(int il, int p) const {
    const glm_layer& layer = model.layers[size_t(il)];
    return model.n_rank >= 2 && (model.tp_shard & 1) != 0 ? layer.head_bounds[p + 1] - layer.head_bounds[p]
                                                          : model.hparams.n_head;
}

// Attention of the given query over the first rows of the cache. The result is still in latent
// width, as [lora, tokens, heads] on both paths, and the caller expands it with attn_v_b.
ggml_tensor* graph_builder::attend_rows(int d, ggml_tensor* cache, int64_t rows, ggml_tensor* q_col, ggml_tensor* mask,
                                        const char* label) {
    const glm_hparams& hp = model.hparams;
    const int64_t lora = hp.kv_lora_rank, row = lora + hp.n_rot;
    const float scale = 1.0f / std::sqrt(float(hp.head_k));
    ggml_tensor* K = cache_rows_3d(ctx, cache, row, rows, false);
    // Values are the leading lora floats of the same rows that serve as keys, so no second cache
    // is needed.
    ggml_tensor* V = cache_rows_3d(ctx, cache, lora, rows, false);
    ggml_tensor* qp = ggml_permute(ctx, q_col, 0, 2, 1, 3);
    if (model.flash_attn) {
        ggml_tensor* o = vxg_flash_attn_ext_guarded(ctx, model.backends[d], label, qp, K, V, mask, scale, 0.0f, 0.0f,
                                                    nullptr, GGML_PREC_F32);
        return ggml_permute(ctx, o, 0, 2, 1, 3);
    }
    ggml_tensor* kq = ggml_mul_mat(ctx, K, qp);
    ggml_prec_set_acc(kq, GGML_PREC_F32);
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    // The transposed view is made contiguous because a matrix product does not accept a transposed
    // first operand.
    ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, V)), kq);
    ggml_prec_set_acc(o, GGML_PREC_F32);
    return o;
}

ggml_tensor* graph_builder::build_attention(int il, int p, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos,
                                            ggml_tensor* mask, ggml_tensor* kv_idxs) {
    const glm_hparams& hp = model.hparams;
    const glm_layer& layer = model.layers[size_t(il)];
    const glm_layer_rank& w = layer.ranks[p];
    const int d = part_device(il, p);
    const int64_t n_h = attention_heads(il, p);
    const int64_t head_k = hp.head_k, lora = hp.kv_lora_rank;
    const int64_t row = lora + hp.n_rot;

    ggml_tensor *q_full = nullptr, *k_full = nullptr;
    attention_qk(il, p, x_norm, qr, pos, &q_full, &k_full);
    ggml_tensor* cache = slot->kv[p][size_t(il)];
    // The attention below reads plain views of the cache, which do not depend on this write.
    // Expanding it here places it ahead of them, so the new tokens can attend to their own rows.
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, cache, ggml_reshape_2d(ctx, k_full, row, n_tokens), kv_idxs));

    // Scaled by head_k although the cached rows have another width, because the product with the
    // transformed query equals one between head_k-wide vectors.
    const float scale = 1.0f / std::sqrt(float(head_k));
    ggml_backend_t backend = model.backends[d];
    ggml_tensor* t = nullptr;
    if (!decode_rows()) {
        ggml_tensor* K = cache_rows_3d(ctx, cache, row, n_kv, false);
        ggml_tensor* V = cache_rows_3d(ctx, cache, lora, n_kv, false);
        ggml_tensor* qp = ggml_permute(ctx, q_full, 0, 2, 1, 3);
        if (model.flash_attn) {
            ggml_tensor* o = vxg_flash_attn_ext_guarded(ctx, backend, "GLM-DSA forward", qp, K, V, mask, scale, 0.0f,
                                                        0.0f, nullptr, GGML_PREC_F32);
            o = ggml_mul_mat(ctx, w.attn_v_b, ggml_permute(ctx, o, 0, 2, 1, 3));
            t = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), n_h * hp.head_v, n_tokens);
        } else {
            ggml_tensor* kq = ggml_mul_mat(ctx, K, qp);
            decode_prec_set_acc(kq, GGML_PREC_F32);
            kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
            ggml_tensor* kqv = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, V)), kq);
            decode_prec_set_acc(kqv, GGML_PREC_F32);
            ggml_tensor* o = ggml_mul_mat(ctx, w.attn_v_b, kqv);
            t = ggml_cont_2d(ctx, ggml_permute(ctx, o, 0, 2, 1, 3), n_h * hp.head_v, n_tokens);
        }
    } else {
        // Each token sees exactly the rows a one-token decode at its position would.
        for (int64_t i = 0; i < n_tokens; ++i) {
            // With n_past 254 and three tokens, positions 254 and 255 attend over 256 rows and
            // position 256 over 512. One shared row count would give the first two another shape
            // than single decoding has.
            const int64_t rows = std::min<int64_t>((n_past + i + 1 + 255) / 256 * 256, model.n_ctx);
            ggml_tensor* qi = ggml_cont(ctx, ggml_view_3d(ctx, q_full, q_full->ne[0], q_full->ne[1], 1, q_full->nb[1],
                                                          q_full->nb[2], size_t(i) * q_full->nb[2]));
            ggml_tensor* mi = ggml_cont(ctx, ggml_view_2d(ctx, mask, rows, 1, mask->nb[1], size_t(i) * mask->nb[1]));
            ggml_tensor* o = ggml_mul_mat(ctx, w.attn_v_b, attend_rows(d, cache, rows, qi, mi, "GLM decode-row verify"));
            o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), n_h * hp.head_v, 1);
            // Joined along the token dimension, which restores the shape the shared path produces.
            t = t == nullptr ? o : ggml_concat(ctx, t, o, 1);
        }
    }
    return decode_mul_mat(ctx, w.attn_output, t);
}

}  // namespace vxg_glm
