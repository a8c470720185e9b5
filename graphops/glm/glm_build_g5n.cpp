// The glm5next forward graph: the residual travels as n_hc hyper-connection streams, some
// layers run KDA instead of latent attention, and the sparse indexer scores pooled groups
// of kpool cached keys. Rows of the token embeddings may be replaced by vision rows.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "glm/glm_graph_builder.h"

namespace vxg_glm {

// Builds the index cache row of each token: the layer-normalised key in the first dim values and
// the compressor gate in the next dim. g5n_pool_select relies on this order when it splits the row
// again.
ggml_tensor* graph_builder::g5n_index_rows(int il, int p, ggml_tensor* x) {
    const glm_hparams& hp = model.hparams;
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[p];
    const int64_t dim = hp.indexer_head_dim;
    ggml_tensor* k = decode_mul_mat(ctx, w.indexer_attn_k, x);
    k = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, k, hp.norm_eps), w.indexer_k_norm), w.indexer_k_norm_b);
    trace("indexer_k", il, p, k);
    ggml_tensor* g = decode_mul_mat(ctx, w.indexer_compressor_gate, x);
    // Stacking along a middle axis of size 1 gives [dim, 2, n], so the reshape below puts key and
    // gate end to end within one token's row.
    ggml_tensor* pair = ggml_concat(ctx, ggml_reshape_3d(ctx, k, dim, 1, n_tokens), ggml_reshape_3d(ctx, g, dim, 1, n_tokens), 1);
    return ggml_reshape_2d(ctx, pair, 2 * dim, n_tokens);
}

// Produces what the pooled scoring needs: queries from the latent qr as [dim, heads, n_tokens],
// head weights from x, and ape transposed so that kpool is its first axis, like the gates it is
// added to. The head weights are scaled by 1 / sqrt(heads * dim); 32 heads of 128 values would
// give 1/64.
void graph_builder::g5n_indexer_queries(int il, int p, ggml_tensor* x, ggml_tensor* qr, ggml_tensor** q,
                                        ggml_tensor** hw, ggml_tensor** ape) {
    const glm_hparams& hp = model.hparams;
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[p];
    const int64_t dim = hp.indexer_head_dim, heads = hp.indexer_n_head;
    *ape = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, w.indexer_compressor_ape)), hp.indexer_kpool, dim, 1);
    *q = ggml_reshape_3d(ctx, decode_mul_mat(ctx, w.indexer_attn_q_b, qr), dim, heads, n_tokens);
    *hw = decode_mul_mat(ctx, w.indexer_proj, x);
    decode_prec_set_acc(*hw, GGML_PREC_F32);
    *hw = ggml_scale(ctx, *hw, 1.0f / std::sqrt(float(heads * dim)));
}

// Gathers cached rows into groups of kpool, pools each group into one key, scores the groups for
// each token and returns the cache cells of the best ones as [kpool * n_sel, T]. Returns null when
// not even one group can be selected, and callers then keep the full mask.
ggml_tensor* graph_builder::g5n_pool_select(int il, int p, ggml_tensor* cache, int64_t rows_kv, ggml_tensor* cells_in,
                                            ggml_tensor* bias, ggml_tensor* q, ggml_tensor* hw, ggml_tensor* ape) {
    const glm_hparams& hp = model.hparams;
    const int64_t dim = hp.indexer_head_dim, kpool = hp.indexer_kpool, T = q->ne[2];
    const int64_t n_cells = rows_kv / kpool;
    // cells_in lists cache rows group by group, kpool entries at a time, so consecutive rows of
    // the result belong together. Its entries must stay below rows_kv, because the view ends
    // there.
    ggml_tensor* rows = ggml_get_rows(ctx, ggml_view_2d(ctx, cache, 2 * dim, rows_kv, cache->nb[1], 0), cells_in);
    const size_t es = ggml_element_size(rows);
    // Cuts one half out of each row, starting at byte offset at, and moves the group members to
    // the first axis. ggml_soft_max and ggml_sum_rows both work along that axis.
    auto member_major = [&](size_t at) {
        ggml_tensor* v = ggml_view_3d(ctx, rows, dim, kpool, n_cells, rows->nb[1], rows->nb[1] * size_t(kpool), at);
        return ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [kpool, dim, n_cells]
    };
    ggml_tensor* keys = member_major(0);
    // The gates start right after the dim key values, so the offset is dim elements in bytes.
    ggml_tensor* gates = member_major(size_t(dim) * es);
    // The softmax runs over the kpool members separately for each key dimension. If gates plus ape
    // are equal across a group of 4, each member gets 0.25 and the pooled key is the plain mean.
    ggml_tensor* wts = ggml_soft_max(ctx, ggml_add(ctx, gates, ape));
    ggml_tensor* pooled = ggml_reshape_2d(ctx, ggml_sum_rows(ctx, ggml_mul(ctx, keys, wts)), dim, n_cells);
    trace("indexer_pool_k", il, p, pooled);

    ggml_tensor* score = nullptr;
    // Both branches yield [n_cells, T] scores. The fused operator takes the head weights and bias
    // as arguments, while the other branch applies them step by step, so a change to the scoring
    // has to be made in both.
    if (model.fused_indexer) {
        score = ggml_lightning_indexer(ctx, q, ggml_reshape_3d(ctx, pooled, dim, 1, n_cells), hw, bias);
        score = ggml_reshape_2d(ctx, score, n_cells, T);
    } else {
        ggml_tensor* s = ggml_mul_mat(ctx, pooled, ggml_permute(ctx, q, 0, 2, 1, 3));  // [n_cells, T, heads]
        // Heads move to the first axis so that hw lines up per head and token, and the following
        // row sum collapses them.
        s = ggml_relu(ctx, ggml_cont(ctx, ggml_permute(ctx, s, 2, 1, 0, 3)));           // [heads, T, n_cells]
        s = ggml_sum_rows(ctx, ggml_mul(ctx, s, hw));
        s = ggml_cont(ctx, ggml_permute(ctx, s, 2, 1, 0, 3));
        // The bias is added after the heads are summed, so it shifts each group's score once and
        // not once per head.
        score = ggml_add(ctx, ggml_reshape_2d(ctx, s, n_cells, T), bias);
    }
    trace("indexer_pool_score", il, p, score);

    // The budget counts cache cells, so it is divided by kpool to get groups. A top_k of 2048 with
    // a kpool of 4 allows 512 groups, but with 300 groups cached n_sel is 300.
    const int64_t n_sel = std::min<int64_t>(hp.indexer_top_k / kpool, n_cells);
    if (n_sel < 1) return nullptr;
    ggml_tensor* cells = ggml_cont(ctx, ggml_top_k(ctx, score, int(n_sel)));
    // Sees cells_in as a table with one row of kpool cells per group, which turns a group number
    // back into cache cells. With a kpool of 4, group 2 stands for entries 8 to 11.
    ggml_tensor* members = ggml_view_2d(ctx, cells_in, kpool, n_cells, size_t(kpool) * ggml_element_size(cells_in), 0);
    // The group numbers are flattened because the table has no token axis and is shared by the T
    // tokens; the reshape below restores one column per token.
    ggml_tensor* sel = ggml_get_rows(ctx, members, ggml_reshape_1d(ctx, cells, n_sel * T));
    sel = ggml_reshape_2d(ctx, sel, kpool * n_sel, T);
    trace("indexer_top_k", il, p, sel);
    return sel;
}

// Stores the index rows in the slot's cache and, if sp is set, selects cells for the tokens. Null
// means no selection.
ggml_tensor* graph_builder::build_indexer_g5n(int il, int p, ggml_tensor* x, ggml_tensor* qr, bool sp) {
    const int d = part_device(il, p);
    graph_build_result& r = *result;
    ggml_tensor* cache = slot->idx[p][size_t(il)];
    // Expanded even without sparse scoring, so the cache is filled for later steps. It has to
    // precede g5n_pool_select, which reads the cache without an edge to this write.
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, cache, g5n_index_rows(il, p, x), r.kv_idxs[d]));
    if (!sp) return nullptr;
    ggml_tensor *q = nullptr, *hw = nullptr, *ape = nullptr;
    g5n_indexer_queries(il, p, x, qr, &q, &hw, &ape);
    return g5n_pool_select(il, p, cache, n_kv, r.pool_cells[d], r.pool_bias[d], q, hw, ape);
}

// The trace labels come from cur_layer and cur_part, so the caller has to set both beforehand.
ggml_tensor* graph_builder::build_topk_mask_g5n(int d, ggml_tensor* kq_mask, ggml_tensor* rows,
                                                ggml_tensor* trail_cells, ggml_tensor* trail_vals) {
    trace("topk", cur_layer, cur_part, rows);
    return topk_mask_g5n(d, kq_mask, rows, trail_cells, trail_vals, n_kv, n_tokens);
}

// Builds a mask that starts fully closed, opens the trailing and selected cells, and then adds
// kq_mask. A cell is open only if it was opened here and kq_mask allows it too: 0 + 0 stays 0,
// while -INFINITY on either side keeps the cell closed.
ggml_tensor* graph_builder::topk_mask_g5n(int d, ggml_tensor* kq_mask, ggml_tensor* rows, ggml_tensor* trail_cells,
                                          ggml_tensor* trail_vals, int64_t cols, int64_t T) {
    const int64_t k = rows->ne[0], kpool = trail_cells->ne[0];
    ggml_tensor* full = ggml_fill(ctx, kq_mask, -INFINITY);
    // The row writes below go through views into this tensor, so it is marked as output to keep
    // the allocator from handing its memory to another node meanwhile.
    ggml_set_output(full);
    // Each mask cell becomes a row of one value, with tokens on the third axis. That lets
    // ggml_set_rows address single cells, using a separate index list per token.
    ggml_tensor* grid = ggml_view_3d(ctx, full, 1, cols, T, full->nb[0], full->nb[1], 0);
    ggml_tensor* trail = ggml_view_3d(ctx, trail_cells, kpool, T, 1, trail_cells->nb[1], trail_cells->nb[1] * size_t(T), 0);
    ggml_tensor* with_trail = ggml_set_rows(ctx, grid, trail_vals, trail);
    ggml_tensor* sel = ggml_view_3d(ctx, rows, k, T, 1, rows->nb[1], rows->nb[1] * size_t(T), 0);
    ggml_tensor* zeros = ggml_fill(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, k, T), 0.0f);
    // Writes through with_trail and not grid, which makes this step depend on the trailing write.
    // Where a cell is in both lists, the zero is therefore the value that remains.
    ggml_tensor* set = ggml_set_rows(ctx, with_trail, zeros, sel);
    ggml_tensor* mask = ggml_add(ctx, ggml_view_2d(ctx, set, cols, T, full->nb[1], 0), kq_mask);
    for (ggml_tensor* t : {full, zeros, with_trail, set, mask}) pin(t, d);
    return mask;
}

// Looks up the token embeddings, overwrites chosen positions with supplied rows and copies the
// result into n_hc streams, giving [E, n_hc, n_tokens].
ggml_tensor* graph_builder::g5n_embedding(ggml_tensor* tok_embd, ggml_tensor* tokens, int device) {
    graph_build_result& r = *result;
    const int64_t E = model.hparams.n_embd;
    ggml_tensor* e = ggml_get_rows(ctx, tok_embd, tokens);
    // The two extra inputs exist only when there are rows to replace, so code that fills inputs
    // must check for them.
    if (r.n_embd_rows > 0) {
        r.embd_rows = new_input(GGML_TYPE_F32, E, r.n_embd_rows, "embd_rows", device);
        r.embd_idx = new_input(GGML_TYPE_I64, r.n_embd_rows, 0, "embd_idx", device);
        // e is the fresh output of the lookup, so the overwrite changes this batch and leaves the
        // embedding table as it was.
        e = ggml_set_rows(ctx, e, r.embd_rows, r.embd_idx);
    }
    // Every stream starts as the embedding.
    return ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, e, E, 1, n_tokens), E, model.hparams.n_hc, n_tokens, 1);
}

// Takes the token count from s itself, because g5n_outputs may pass fewer tokens than the batch
// holds.
ggml_tensor* graph_builder::hc_stream_mean(ggml_tensor* s) {
    const int64_t E = model.hparams.n_embd, hc = model.hparams.n_hc, n = s->ne[2];
    // The hidden state is the mean of the streams.
    ggml_tensor* sum = nullptr;
    for (int64_t h = 0; h < hc; ++h) {
        // Stepping by nb[2] visits the same stream in each token, so the view is [E, n] for stream
        // h.
        ggml_tensor* v = ggml_view_2d(ctx, s, E, n, s->nb[2], size_t(h) * s->nb[1]);
        sum = sum == nullptr ? v : ggml_add(ctx, sum, v);
    }
    // With one stream no addition has taken place and sum is still a view into s, so it is copied
    // before scaling.
    if (hc == 1) sum = ggml_cont(ctx, sum);
    return ggml_scale(ctx, sum, 1.0f / float(hc));
}

// A request for hidden states takes precedence over logits and covers the whole batch, while
// logits are computed only for the rows in out_ids.
void graph_builder::g5n_outputs(ggml_tensor* streams) {
    graph_build_result& r = *result;
    const int64_t E = model.hparams.n_embd, hc = model.hparams.n_hc;
    auto stream_mean = [&](ggml_tensor* s) { return hc_stream_mean(s); };
    if (r.want_logits && !r.want_hidden) {
        // The streams of a token are flattened into one row so that a single lookup picks them
        // together. Picking before the mean, norm and output projection spares that work for
        // tokens whose logits are not wanted.
        ggml_tensor* picked = ggml_get_rows(ctx, ggml_reshape_2d(ctx, streams, E * hc, n_tokens), r.out_ids);
        ggml_tensor* h = stream_mean(ggml_reshape_3d(ctx, picked, E, hc, r.n_outputs));
        store_logits(decode_mul_mat(ctx, model.output, rms_norm(h, model.output_norm)));
    } else if (r.want_hidden) {
        store_hidden(rms_norm(stream_mean(streams), model.output_norm));
    } else {
        // With no output requested, the graph still has to reach the last layer so that the caches
        // and states are updated.
        ggml_build_forward_expand(graph, streams);
    }
}

// Creates the mask and cache index inputs of one device, and the pooling inputs when the graph is
// sparse. Sizes follow n_kv and n_tokens, so whatever fills them must use the same values.
void graph_builder::g5n_attention_inputs(int d) {
    graph_build_result& r = *result;
    // The test avoids dividing by zero when the model has no pooling. A remainder is dropped: 1030
    // rows with a kpool of 4 make 257 groups.
    const int64_t kpool = model.hparams.indexer_kpool, n_cells = kpool > 0 ? n_kv / kpool : 0;
    char name[64];
    std::snprintf(name, sizeof name, "kq_mask.%d", d);
    r.kq_mask[d] = new_input(model.flash_attn ? GGML_TYPE_F16 : GGML_TYPE_F32, n_kv, n_tokens, name, d);
    std::snprintf(name, sizeof name, "kv_idxs.%d", d);
    r.kv_idxs[d] = new_input(GGML_TYPE_I64, n_tokens, 0, name, d);
    if (!sparse) return;
    std::snprintf(name, sizeof name, "pool_cells.%d", d);
    r.pool_cells[d] = new_input(GGML_TYPE_I32, kpool * n_cells, 0, name, d);
    std::snprintf(name, sizeof name, "pool_bias.%d", d);
    r.pool_bias[d] = new_input(model.fused_indexer ? GGML_TYPE_F16 : GGML_TYPE_F32, n_cells, n_tokens, name, d);
    std::snprintf(name, sizeof name, "trail_cells.%d", d);
    r.trail_cells[d] = new_input(GGML_TYPE_I32, kpool, n_tokens, name, d);
    std::snprintf(name, sizeof name, "trail_vals.%d", d);
    // One value per trailing cell and token, in the [1, kpool, n_tokens] shape that topk_mask_g5n
    // writes into its mask.
    r.trail_vals[d] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, kpool, n_tokens);
    ggml_set_input(r.trail_vals[d]);
    ggml_set_name(r.trail_vals[d], name);
    pin(r.trail_vals[d], d);
}

// Picks the mixer for one part of a layer. KDA layers return early and use neither pos nor the
// masks; the others attend with the full mask unless the indexer supplies a selection.
ggml_tensor* graph_builder::g5n_token_mixer(int il, int p, ggml_tensor* x_norm, ggml_tensor* pos) {
    const glm_layer& layer = model.layers[size_t(il)];
    if (layer.is_kda) return build_kda(il, p, x_norm);
    graph_build_result& r = *result;
    const glm_layer_rank& w = layer.ranks[p];
    const int d = part_device(il, p);
    ggml_tensor* qr = query_latent(w, x_norm);
    trace("qr", il, p, qr);
    ggml_tensor* mask = r.kq_mask[d];
    if (layer.has_indexer) {
        // Called even when sparse is off, because it also writes this batch's index rows to the
        // cache.
        ggml_tensor* rows = build_indexer_g5n(il, p, x_norm, qr, sparse);
        // Set before build_topk_mask_g5n, which reads both members for its trace.
        cur_layer = il;
        cur_part = p;
        // rows is null when no group could be selected, and the full mask from above then stays in
        // place.
        if (sparse && rows != nullptr) mask = build_topk_mask_g5n(d, r.kq_mask[d], rows, r.trail_cells[d], r.trail_vals[d]);
    }
    return build_attention(il, p, x_norm, qr, pos, mask, r.kv_idxs[d]);
}

// Builds inputs first, then each layer as two hyper-connection rounds, one around the token mixer
// and one around the FFN, and finally the requested outputs. Rank-local graphs are handed to
// build_g5n_rank instead.
void graph_builder::build_g5n() {
    if (result->rank_local) {
        build_g5n_rank(result->rank);
        return;
    }
    const glm_hparams& hp = model.hparams;
    graph_build_result& r = *result;
    const int n_trunk = hp.n_layer;
    const bool tp = model.n_rank >= 2;
    const int n_places = model.n_gpu + 1;

    // Attention inputs go where latent-attention parts run.
    bool used[kMaxPlaces] = {}, attn_dev[kMaxPlaces] = {};
    mark_places(used, attn_dev, [](const glm_layer& l) { return !l.is_kda; });
    char name[64];
    for (int d = 0; d < n_places; ++d) {
        if (!used[d] || !attn_dev[d]) continue;
        g5n_attention_inputs(d);
    }
    // With two or more ranks, the shared inputs are placed on device 0; otherwise they go where
    // the first and last layers run.
    const int first_dev = tp ? 0 : part_device(0, 0);
    const int last_dev = tp ? 0 : part_device(n_trunk - 1, 0);
    std::snprintf(name, sizeof name, "inp_tokens.%d", first_dev);
    r.inp_tokens[first_dev] = new_input(GGML_TYPE_I32, n_tokens, 0, name, first_dev);
    if (r.want_logits) r.out_ids = new_input(GGML_TYPE_I32, r.n_outputs, 0, "inp_out_ids", last_dev);

    ggml_tensor* streams = g5n_embedding(model.tok_embd, r.inp_tokens[first_dev], first_dev);

    for (int il = 0; il < n_trunk; ++il) {
        const glm_layer& layer = model.layers[size_t(il)];
        const glm_layer_rank& w0 = layer.ranks[0];
        // The streams are moved to the next layer's device only without ranks.
        if (!tp && il > 0 && layer.device != model.layers[size_t(il) - 1].device) pin(streams, part_device(il, 0));
        ggml_tensor *post = nullptr, *comb = nullptr;
        ggml_tensor* x = build_hc_pre(streams, w0.hc_attn_fn, w0.hc_attn_scale, w0.hc_attn_base, &post, &comb);
        // Fixes the position of these nodes before the parts are built, as build_hc_post needs
        // them only after the mixer.
        for (ggml_tensor* t : {streams, post, comb}) ggml_build_forward_expand(graph, t);
        trace("hc_attn_pre", il, 0, x);
        ggml_tensor* attn = nullptr;
        // Each part normalises the same x with its own rank's weights and yields a share of the
        // result; the shares are summed before the streams are updated.
        for (int p = 0; p < head_parts(); ++p) {
            ggml_tensor* x_norm = rms_norm(x, layer.ranks[p].attn_norm);
            trace("attn_norm", il, p, x_norm);
            ggml_tensor* out = g5n_token_mixer(il, p, x_norm, nullptr);
            trace("attn_out", il, p, out);
            attn = attn == nullptr ? out : ggml_add(ctx, attn, out);
        }
        ggml_tensor* mid = build_hc_post(attn, streams, post, comb);
        trace("hc_attn_post", il, 0, mid);
        ggml_tensor *post2 = nullptr, *comb2 = nullptr;
        ggml_tensor* x2 = build_hc_pre(mid, w0.hc_ffn_fn, w0.hc_ffn_scale, w0.hc_ffn_base, &post2, &comb2);
        for (ggml_tensor* t : {mid, post2, comb2}) ggml_build_forward_expand(graph, t);
        ggml_tensor* f = nullptr;
        if (layer.is_moe) {
            f = build_moe_parts(il, x2);
        } else {
            // The dense FFN expects normalised input, whereas build_moe_parts is given x2 as it
            // is.
            ggml_tensor* h = rms_norm(x2, w0.ffn_norm);
            trace("ffn_norm", il, 0, h);
            f = build_dense_ffn(il, 0, h);
        }
        trace("ffn_out", il, 0, f);
        streams = build_hc_post(f, mid, post2, comb2);
        trace("l_out", il, 0, streams);
    }

    // Runs after the last layer, since it needs the final streams in whichever of its three cases
    // applies.
    g5n_outputs(streams);
}

}  // namespace vxg_glm
