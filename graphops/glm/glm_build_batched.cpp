// Batched-decode graphs: one token for each of several sequence slots in one graph. The
// projections, norms, routing and FFNs run once over all tokens; only the cache writes,
// the attention, the indexer scoring and the KDA state updates run per sequence, each
// over its own slot's caches and only its own rows.
#include <algorithm>
#include <cstdio>

#include "glm/glm_bd_log.h"
#include "glm/glm_graph_builder.h"
#include "glm/glm_slot.h"

namespace vxg_glm {
namespace {

bool has_indexer(const glm_layer& l) { return l.has_indexer; }
bool runs_mla(const glm_layer& l) { return !l.is_kda; }

// Column j of a [ne0, n] tensor as [ne0, 1].
ggml_tensor* column(ggml_context* ctx, ggml_tensor* t, int64_t j) {
    // This is a view into t, not a copy, so the data stays at byte offset j * nb[1]. With nb[1] =
    // 256, column 3 starts at byte 768.
    return ggml_view_2d(ctx, t, t->ne[0], 1, t->nb[1], size_t(j) * t->nb[1]);
}

// Token j of a [ne0, ne1, n] tensor as a contiguous [ne0, ne1, 1].
ggml_tensor* token_3d(ggml_context* ctx, ggml_tensor* t, int64_t j) {
    // The copy gives the slice packed strides of its own, so later reshapes and matrix products do
    // not depend on how t was laid out.
    return ggml_cont(ctx, ggml_view_3d(ctx, t, t->ne[0], t->ne[1], 1, t->nb[1], t->nb[2], size_t(j) * t->nb[2]));
}

}  // namespace

// Fixes the token count at 1 and takes the column count from the caller, because each sequence
// here has its own n_kv.
ggml_tensor* graph_builder::build_topk_mask_1(int d, ggml_tensor* kq_mask, ggml_tensor* topk, int64_t cols) {
    return topk_mask(d, kq_mask, topk, cols, 1);
}

// Single-token form of the pooled mask. rows, trail_cells and trail_vals must describe one token,
// and cols must equal the width of kq_mask.
ggml_tensor* graph_builder::build_topk_mask_g5n_1(int d, ggml_tensor* kq_mask, ggml_tensor* rows,
                                                  ggml_tensor* trail_cells, ggml_tensor* trail_vals, int64_t cols) {
    return topk_mask_g5n(d, kq_mask, rows, trail_cells, trail_vals, cols, 1);
}

// Queries and keys are projected once for the whole batch, then token j is written to and attended
// over the cache of seqs[j].slot. The per-sequence results are joined in seqs order, so bd_tokens
// must hold exactly n_tokens entries in the order of the input tokens, and masks needs one entry
// for each.
ggml_tensor* graph_builder::build_attention_bd(int il, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos,
                                               const std::vector<ggml_tensor*>& masks) {
    const glm_hparams& hp = model.hparams;
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[0];
    const int d = part_device(il, 0);
    // A cache row holds the latent part followed by the rotary part in one vector. A kv_lora_rank
    // of 512 with an n_rot of 64 would give rows of 576 values.
    const int64_t n_h = hp.n_head, row = hp.kv_lora_rank + hp.n_rot;
    const std::vector<bd_token>& seqs = result->bd_tokens;

    ggml_tensor *q_full = nullptr, *k_full = nullptr;
    attention_qk(il, 0, x_norm, qr, pos, &q_full, &k_full);
    q_full = ggml_cont(ctx, q_full);
    // Flattens the keys to one row per token, so that a column of k_rows can go straight into a
    // cache row.
    ggml_tensor* k_rows = ggml_reshape_2d(ctx, ggml_cont(ctx, k_full), row, n_tokens);
    ggml_tensor* heads = nullptr;  // [kv_lora, n, n_h]
    for (size_t j = 0; j < seqs.size(); ++j) {
        const bd_token& s = seqs[j];
        ggml_tensor* cache = model.slots.at(s.slot)->kv[0][size_t(il)];
        // attend_rows is handed the cache itself, not the result of this write, so no graph edge
        // links the two. Expanding the write now puts it ahead of the read; without this call
        // nothing would pull it into the graph, and the token could not attend to its own key.
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, cache, column(ctx, k_rows, int64_t(j)), s.kv_idx[d]));
        // Only the first s.n_kv cache rows take part, and masks[j] has that same width. Sequences
        // with different fill levels can therefore share the graph without padding to a common
        // length.
        ggml_tensor* o = ggml_cont(ctx, attend_rows(d, cache, s.n_kv, token_3d(ctx, q_full, int64_t(j)), masks[j],
                                                    "GLM-DSA batched decode"));
        // Dimension 1 is the token axis, so joining here rebuilds the batch in seqs order and lets
        // the value and output projections run once.
        heads = heads == nullptr ? o : ggml_concat(ctx, heads, o, 1);
    }
    ggml_tensor* v = ggml_mul_mat(ctx, w.attn_v_b, heads);  // [head_v, n, n_h]
    // The permute turns [head_v, n, n_h] into [head_v, n_h, n], which puts the heads of one token
    // side by side before they are flattened into n_h * head_v values.
    return decode_mul_mat(ctx, w.attn_output, ggml_cont_2d(ctx, ggml_permute(ctx, v, 0, 2, 1, 3), n_h * hp.head_v, n_tokens));
}

// Stores the index key of each token in its slot, then scores the cached keys for the sparse
// sequences. On return topk has one entry per sequence, and null means that no selection was made
// and the full mask applies.
void graph_builder::build_indexer_bd(int il, ggml_tensor* x_norm, ggml_tensor* qr, ggml_tensor* pos, bool score,
                                     std::vector<ggml_tensor*>& topk) {
    const glm_hparams& hp = model.hparams;
    const int d = part_device(il, 0);
    const std::vector<bd_token>& seqs = result->bd_tokens;
    // Clears what the previous indexer layer left behind, so a sequence that is not scored here
    // cannot pick up an old selection.
    topk.assign(seqs.size(), nullptr);
    ggml_tensor* keys = ggml_reshape_2d(ctx, ggml_cont(ctx, indexer_keys(il, 0, x_norm, pos)), hp.indexer_head_dim, n_tokens);
    for (size_t j = 0; j < seqs.size(); ++j) {
        ggml_tensor* cache = model.slots.at(seqs[j].slot)->idx[0][size_t(il)];
        // Keys are stored for dense sequences too, since a later sparse step over the same slot
        // scores these rows. The write is expanded before any scoring is built because the scoring
        // reads the cache tensor directly.
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, cache, column(ctx, keys, int64_t(j)), seqs[j].kv_idx[d]));
    }
    const bool any_sparse = std::any_of(seqs.begin(), seqs.end(), [](const bd_token& s) { return s.sparse; });
    // The query projections are skipped when no sequence would use them. The key writes above are
    // already in the graph by then.
    if (!score || !any_sparse) return;
    ggml_tensor *q = nullptr, *wts = nullptr;
    indexer_queries(il, 0, x_norm, qr, pos, &q, &wts);
    for (size_t j = 0; j < seqs.size(); ++j) {
        const bd_token& s = seqs[j];
        if (!s.sparse) continue;
        ggml_tensor* cache = model.slots.at(s.slot)->idx[0][size_t(il)];
        ggml_tensor* scores = indexer_scores(cache, s.n_kv, token_3d(ctx, q, int64_t(j)),
                                             ggml_cont(ctx, column(ctx, wts, int64_t(j))), s.lid_mask[d]);
        // ggml_top_k cannot return more entries than there are columns, so k is capped by the
        // cache length. With an n_kv of 256 and a top_k of 2048, k is 256 and each cached row is
        // selected.
        topk[j] = ggml_cont(ctx, ggml_top_k(ctx, scores, int(std::min<int64_t>(s.n_kv, hp.indexer_top_k))));
    }
}

// Pooled counterpart of build_indexer_bd. The index rows and query projections are computed once
// for the batch, while the cache write and the group selection are built per sequence. An entry of
// topk stays null for a dense sequence, and also when g5n_pool_select finds no group to select.
void graph_builder::build_indexer_g5n_bd(int il, ggml_tensor* x_norm, ggml_tensor* qr, std::vector<ggml_tensor*>& topk) {
    const int d = part_device(il, 0);
    const std::vector<bd_token>& seqs = result->bd_tokens;
    topk.assign(seqs.size(), nullptr);
    ggml_tensor* rows = ggml_cont(ctx, g5n_index_rows(il, 0, x_norm));
    const bool any_sparse = std::any_of(seqs.begin(), seqs.end(), [](const bd_token& s) { return s.sparse; });
    ggml_tensor *q = nullptr, *hw = nullptr, *ape = nullptr;
    if (any_sparse) g5n_indexer_queries(il, 0, x_norm, qr, &q, &hw, &ape);
    for (size_t j = 0; j < seqs.size(); ++j) {
        const bd_token& s = seqs[j];
        ggml_tensor* cache = model.slots.at(s.slot)->idx[0][size_t(il)];
        // Must be expanded before g5n_pool_select is built below, because that call reads the same
        // cache without depending on this node.
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, cache, column(ctx, rows, int64_t(j)), s.kv_idx[d]));
        if (!s.sparse) continue;
        // q and hw are cut down to token j, while ape does not vary with the token and is shared
        // by the sequences.
        topk[j] = g5n_pool_select(il, 0, cache, s.n_kv, s.pool_cells[d], s.pool_bias[d], token_3d(ctx, q, int64_t(j)),
                                  ggml_cont(ctx, column(ctx, hw, int64_t(j))), ape);
    }
}

// Projects the batch once, then cuts out a one-token kda_proj per sequence and mixes it with the
// kconv and kssm state of that sequence's slot. Keeping the mix per slot stops one sequence's
// state from reaching another.
ggml_tensor* graph_builder::build_kda_bd(int il, ggml_tensor* x) {
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[0];
    const std::vector<bd_token>& seqs = result->bd_tokens;
    kda_proj all;
    kda_projections(il, 0, x, all);
    ggml_tensor* ys = nullptr;  // [a c, n]
    for (size_t j = 0; j < seqs.size(); ++j) {
        const int64_t at = int64_t(j);
        kda_proj one;
        one.qkv = column(ctx, all.qkv, at);
        // The trailing dimensions of 1 give kda_mix the shape of a single token; the gate and beta
        // below must be cut at the same index as qkv.
        one.gate = ggml_reshape_4d(ctx, token_3d(ctx, all.gate, at), all.gate->ne[0], all.gate->ne[1], 1, 1);
        one.beta = ggml_reshape_4d(ctx, token_3d(ctx, all.beta, at), 1, all.beta->ne[1], 1, 1);
        one.g2 = token_3d(ctx, all.g2, at);
        glm_slot& s = *model.slots.at(seqs[j].slot);
        ggml_tensor* y = kda_mix(il, 0, one, s.kconv[0][size_t(il)], s.kssm[0][size_t(il)], false);
        // Joined along the token axis in seqs order, so column j still belongs to seqs[j] after
        // the output projection.
        ys = ys == nullptr ? y : ggml_concat(ctx, ys, y, 1);
    }
    return decode_mul_mat(ctx, w.kda_output, ys);
}

// Creates the inputs for each device in use, then builds the layers one after another. Within a
// layer the indexer comes before the attention, because its selection decides the masks that the
// attention receives.
void graph_builder::build_batched() {
    const glm_hparams& hp = model.hparams;
    graph_build_result& r = *result;
    std::vector<bd_token>& seqs = r.bd_tokens;
    const int n_trunk = hp.n_layer;
    bool used[kMaxPlaces] = {}, indexer_dev[kMaxPlaces] = {};
    mark_places(used, indexer_dev, has_indexer);
    // ggml's flash attention takes its mask in F16, while the plain path adds an F32 mask to the
    // scores.
    const ggml_type mask_type = model.flash_attn ? GGML_TYPE_F16 : GGML_TYPE_F32;
    char name[64];
    // There are n_gpu + 1 places, so the bound is inclusive: with n_gpu = 2 the loop visits 0, 1
    // and 2.
    for (int d = 0; d <= model.n_gpu; ++d) {
        if (!used[d]) continue;
        std::snprintf(name, sizeof name, "inp_tokens.%d", d);
        r.inp_tokens[d] = new_input(GGML_TYPE_I32, n_tokens, 0, name, d);
        std::snprintf(name, sizeof name, "inp_pos.%d", d);
        r.inp_pos[d] = new_input(GGML_TYPE_I32, n_tokens, 0, name, d);
        for (size_t j = 0; j < seqs.size(); ++j) {
            bd_token& s = seqs[j];
            std::snprintf(name, sizeof name, "bd%lld_kv_idx.%d", (long long)j, d);
            s.kv_idx[d] = new_input(GGML_TYPE_I64, 1, 0, name, d);
            std::snprintf(name, sizeof name, "bd%lld_kq_mask.%d", (long long)j, d);
            s.kq_mask[d] = new_input(mask_type, s.n_kv, 1, name, d);
            // Dense sequences get no lid_mask input; build_indexer_bd skips them before it would
            // read one.
            if (!s.sparse) continue;
            std::snprintf(name, sizeof name, "bd%lld_lid_mask.%d", (long long)j, d);
            s.lid_mask[d] = new_input(GGML_TYPE_F16, s.n_kv, 1, name, d);
        }
    }

    const int first_dev = part_device(0, 0);
    ggml_tensor* x = ggml_get_rows(ctx, model.tok_embd, r.inp_tokens[first_dev]);
    // masks lives outside the layer loop on purpose, since layers without an indexer reuse the
    // entries set by an earlier layer.
    std::vector<ggml_tensor*> masks(seqs.size(), nullptr), topk;
    for (int il = 0; il < n_trunk; ++il) {
        const glm_layer& layer = model.layers[size_t(il)];
        const glm_layer_rank& w = layer.ranks[0];
        const int e = part_device(il, 0);
        // The il > 0 test comes first so that layer 0 does not index a layer before the start of
        // the array.
        if (il > 0 && layer.device != model.layers[size_t(il) - 1].device) pin(x, e);
        ggml_tensor* qr = nullptr;
        ggml_tensor* x_norm = attn_norm_qr(w, x, &qr);
        if (layer.has_indexer) {
            build_indexer_bd(il, x_norm, qr, r.inp_pos[e], true, topk);
            for (size_t j = 0; j < seqs.size(); ++j) {
                const bd_token& s = seqs[j];
                masks[j] = s.sparse && topk[j] != nullptr ? build_topk_mask_1(e, s.kq_mask[e], topk[j], s.n_kv) : s.kq_mask[e];
            }
        } else {
            // Layers without their own indexer keep the last indexer layer's selection.
            for (size_t j = 0; j < seqs.size(); ++j) {
                // An entry is null only until some layer has filled it, so this supplies the full
                // mask to layers that come before the first indexer layer.
                if (masks[j] == nullptr) masks[j] = seqs[j].kq_mask[e];
            }
        }
        trace("attn_norm", il, 0, x_norm);
        trace("qr", il, 0, qr);
        ggml_tensor* ffn_inp = ggml_add(ctx, x, build_attention_bd(il, x_norm, qr, r.inp_pos[e], masks));
        trace("ffn_inp", il, 0, ffn_inp);
        if (layer.is_moe) {
            x = ggml_add(ctx, ffn_inp, build_moe_parts(il, ffn_inp));
        } else {
            x = ggml_add(ctx, ffn_inp, build_dense_ffn(il, 0, rms_norm(ffn_inp, w.ffn_norm)));
        }
        trace("l_out", il, 0, x);
    }
    // Each token is the newest one of its own sequence, so logits are computed for the whole batch
    // and no output rows are picked.
    store_logits(decode_mul_mat(ctx, model.output, rms_norm(x, model.output_norm)));
    bd_log("built, %d nodes\n", ggml_graph_n_nodes(graph));
}

// Follows the same plan as build_batched but carries hyper-connection streams between layers and
// switches between KDA and latent attention. Position inputs are not created, and the attention is
// called with a null pos.
void graph_builder::build_batched_g5n() {
    const glm_hparams& hp = model.hparams;
    graph_build_result& r = *result;
    std::vector<bd_token>& seqs = r.bd_tokens;
    const int n_trunk = hp.n_layer;
    // Keeps the divisor at 1 or more, so the n_kv / kpool below cannot divide by zero when the
    // model sets no pooling.
    const int64_t kpool = std::max(hp.indexer_kpool, 1);
    bool used[kMaxPlaces] = {}, mla_dev[kMaxPlaces] = {};
    mark_places(used, mla_dev, runs_mla);
    const ggml_type mask_type = model.flash_attn ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const ggml_type bias_type = model.fused_indexer ? GGML_TYPE_F16 : GGML_TYPE_F32;
    char name[64];
    auto input = [&](ggml_tensor*& into, ggml_type type, int64_t ne0, int64_t ne1, const char* what, size_t j, int d) {
        std::snprintf(name, sizeof name, "bd%lld_%s.%d", (long long)j, what, d);
        into = new_input(type, ne0, ne1, name, d);
    };
    for (int d = 0; d <= model.n_gpu; ++d) {
        if (!used[d]) continue;
        std::snprintf(name, sizeof name, "inp_tokens.%d", d);
        r.inp_tokens[d] = new_input(GGML_TYPE_I32, n_tokens, 0, name, d);
        // A device that runs only KDA layers needs no cache indices or masks, so it stops at the
        // token ids.
        if (!mla_dev[d]) continue;
        for (size_t j = 0; j < seqs.size(); ++j) {
            bd_token& s = seqs[j];
            input(s.kv_idx[d], GGML_TYPE_I64, 1, 0, "kv_idx", j, d);
            input(s.kq_mask[d], mask_type, s.n_kv, 1, "kq_mask", j, d);
            if (!s.sparse) continue;
            // Integer division counts whole groups only. With an n_kv of 1030 and a kpool of 4
            // there are 257 groups covering 1028 rows.
            const int64_t n_cells = s.n_kv / kpool;
            input(s.pool_cells[d], GGML_TYPE_I32, kpool * n_cells, 0, "pool_cells", j, d);
            input(s.pool_bias[d], bias_type, n_cells, 1, "pool_bias", j, d);
            input(s.trail_cells[d], GGML_TYPE_I32, kpool, 1, "trail_cells", j, d);
            std::snprintf(name, sizeof name, "bd%lld_trail_vals.%d", (long long)j, d);
            // Built by hand as [1, kpool, 1] because topk_mask_g5n writes it with ggml_set_rows
            // into a mask seen as rows of one value. The input flag, name and device are therefore
            // set here as well.
            s.trail_vals[d] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, kpool, 1);
            ggml_set_input(s.trail_vals[d]);
            ggml_set_name(s.trail_vals[d], name);
            pin(s.trail_vals[d], d);
        }
    }

    const int first_dev = part_device(0, 0);
    ggml_tensor* streams = g5n_embedding(model.tok_embd, r.inp_tokens[first_dev], first_dev);
    std::vector<ggml_tensor*> masks(seqs.size(), nullptr), topk;
    for (int il = 0; il < n_trunk; ++il) {
        const glm_layer& layer = model.layers[size_t(il)];
        const glm_layer_rank& w = layer.ranks[0];
        const int h = part_device(il, 0);
        if (il > 0 && layer.device != model.layers[size_t(il) - 1].device) pin(streams, h);
        ggml_tensor *post = nullptr, *comb = nullptr;
        ggml_tensor* x = build_hc_pre(streams, w.hc_attn_fn, w.hc_attn_scale, w.hc_attn_base, &post, &comb);
        // Places these nodes ahead of the mixer, instead of leaving their position to the moment
        // build_hc_post first uses them.
        for (ggml_tensor* t : {streams, post, comb}) ggml_build_forward_expand(graph, t);
        ggml_tensor* x_norm = rms_norm(x, w.attn_norm);
        ggml_tensor* a = nullptr;
        if (layer.is_kda) {
            a = build_kda_bd(il, x_norm);
        } else {
            ggml_tensor* qr = query_latent(w, x_norm);
            if (layer.has_indexer) build_indexer_g5n_bd(il, x_norm, qr, topk);
            for (size_t j = 0; j < seqs.size(); ++j) {
                const bd_token& s = seqs[j];
                // has_indexer is tested first because topk is empty before the first indexer layer
                // and holds an older selection after it. Here a layer without an indexer goes back
                // to the full mask, unlike in build_batched.
                const bool pick = layer.has_indexer && s.sparse && topk[j] != nullptr;
                masks[j] = pick ? build_topk_mask_g5n_1(h, s.kq_mask[h], topk[j], s.trail_cells[h], s.trail_vals[h], s.n_kv)
                                : s.kq_mask[h];
            }
            a = build_attention_bd(il, x_norm, qr, nullptr, masks);
        }
        // The mixer output is merged back into the streams with the post and comb that came from
        // the matching build_hc_pre, so the pairs must not be mixed up between the two halves of
        // the layer.
        ggml_tensor* mid = build_hc_post(a, streams, post, comb);
        ggml_tensor *post2 = nullptr, *comb2 = nullptr;
        ggml_tensor* x2 = build_hc_pre(mid, w.hc_ffn_fn, w.hc_ffn_scale, w.hc_ffn_base, &post2, &comb2);
        for (ggml_tensor* t : {mid, post2, comb2}) ggml_build_forward_expand(graph, t);
        ggml_tensor* f = layer.is_moe ? build_moe_parts(il, x2) : build_dense_ffn(il, 0, rms_norm(x2, w.ffn_norm));
        streams = build_hc_post(f, mid, post2, comb2);
    }
    // The streams are averaged to one vector per token before the final norm, since the output
    // matrix expects plain n_embd rows.
    store_logits(decode_mul_mat(ctx, model.output, rms_norm(hc_stream_mean(streams), model.output_norm)));
    bd_log("g5n built, %d nodes\n", ggml_graph_n_nodes(graph));
}

}  // namespace vxg_glm
