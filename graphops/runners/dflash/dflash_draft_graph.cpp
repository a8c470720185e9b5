/*
 * Lays out one draft pass as ggml nodes: token embeddings, the layers, a final norm, then either
 * an argmax head or a selector head that scores top-k candidates. Weights and caches become
 * tensors bound to host addresses through the binder. Room in the context is tested ahead of each
 * stage, because ggml aborts when its context memory runs out. A caller must look at no_room and
 * topk_refused before it uses the graph, and draft_outputs() lists the host destinations in the
 * order of the graph's outputs.
 */
#include "runners/dflash/dflash_draft_graph.h"

#include <algorithm>

#include "runners/dflash/dflash_run.h"
#include "runners/shared/layer_kv_graph.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/backend.h"

namespace vxg_dflash {

namespace {

constexpr int kWeights = int(GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

struct Builder {
    ggml_context* ctx;
    const DraftArgs& a;
    DfBinder& b;

    ggml_tensor* matrix(const vxg::LayerWeight& w) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, ggml_type(w.type), w.ne0, w.ne1);
        b.bind(t, w.data, size_t(w.bytes), kWeights);
        return t;
    }
    ggml_tensor* floats(const float* host, int64_t ne0, int64_t ne1 = 1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        b.bind(t, host, size_t(ne0 * ne1) * sizeof(float), kWeights);
        return t;
    }
    // Normalises along the first dimension. For queries and keys that is head_dim, so one weight
    // vector of that length is broadcast over all heads and tokens.
    ggml_tensor* norm(ggml_tensor* x, const float* w, int64_t n) {
        return ggml_mul(ctx, ggml_rms_norm(ctx, x, a.eps), floats(w, n));
    }
    // Plain rotation over the whole head_dim: an extension factor of 0 and an attention factor of
    // 1 leave out the YaRN corrections. ggml wants one position per entry of the third dimension,
    // so x must still be [head_dim, heads, n] here, before the permute for attention.
    ggml_tensor* rope(ggml_tensor* x, ggml_tensor* pos) {
        return ggml_rope_ext(ctx, x, pos, nullptr, a.head_dim, GGML_ROPE_TYPE_NEOX, 0, a.freq_base, a.freq_scale,
                             0.0f, 1.0f, 0.0f, 0.0f);
    }
};

// The layer's cache rows followed by the block's own rows, [head_dim, ctx_rows + n, heads].
ggml_tensor* with_block(Builder& B, void* host, ggml_tensor* rows) {
    const DraftArgs& a = B.a;
    const ggml_type type = a.kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* cache = ggml_new_tensor_3d(B.ctx, type, a.head_dim, a.ctx_rows, a.n_kv_heads);
    B.b.bind_cache(cache, host, size_t(vxg::layer_kv_bytes(a.kv_type, a.head_dim, a.ctx_rows, a.n_kv_heads)));
    ggml_tensor* block = ggml_cont(B.ctx, ggml_permute(B.ctx, rows, 0, 2, 1, 3));
    // Concatenation needs equal types, so the block's rows take the type of the cache. The result
    // is a new tensor and the cache stays as it was.
    if (block->type != type) block = ggml_cast(B.ctx, block, type);
    return ggml_concat(B.ctx, cache, block, 1);
}

// Attention and feed-forward, each on a normalised input and added back to x. With convolutions,
// each of the two is wrapped by a pair: phase 0 on its input and phase 1 on its output. Both
// phases share one gate, computed from the normalised input before phase 0 changes it.
ggml_tensor* layer(Builder& B, ggml_tensor* x, int l, const DraftGraph& g) {
    const DraftArgs& a = B.a;
    ggml_context* ctx = B.ctx;
    const int64_t n = a.n_block, hd = a.head_dim, e = a.n_embd;
    const DfConvShape cs{a.conv_taps, a.conv_groups, a.conv_group_width, a.n_embd, a.n_block};
    const bool conv = a.conv();

    ggml_tensor* h = B.norm(x, a.attn_norm[l], e);
    ggml_tensor *gate = nullptr, *taps = nullptr;
    if (conv) {
        gate = ggml_mul_mat(ctx, B.matrix(a.conv_attn_gate.at(l)), h);
        // The two phases lie one after the other as 2K columns, so phase 1 starts at column K.
        taps = B.floats(a.conv_attn_w[l], e, 2 * int64_t(a.conv_taps));
        h = df_grouped_conv(ctx, h, gate, taps, 0, cs, g.shifts);
    }
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, B.matrix(a.wq.at(l)), h), hd, a.n_heads, n);
    ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, B.matrix(a.wk.at(l)), h), hd, a.n_kv_heads, n);
    ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, B.matrix(a.wv.at(l)), h), hd, a.n_kv_heads, n);
    q = B.rope(B.norm(q, a.q_norm[l], hd), g.positions);
    k = B.rope(B.norm(k, a.k_norm[l], hd), g.positions);
    ggml_tensor* keys = with_block(B, a.k_cache[l], k);
    ggml_tensor* values = with_block(B, a.v_cache[l], v);
    q = ggml_permute(ctx, q, 0, 2, 1, 3);
    ggml_tensor* att = vxg_flash_attn_ext_guarded(ctx, vxg::active_backend(), "DFlash draft", q, keys, values, g.mask,
                                                  a.attn_scale, 0.0f, 0.0f, nullptr, GGML_PREC_F32);
    ggml_tensor* o = ggml_mul_mat(ctx, B.matrix(a.wo.at(l)), ggml_reshape_2d(ctx, att, hd * a.n_heads, n));
    if (conv) o = df_grouped_conv(ctx, o, gate, taps, 1, cs, g.shifts);
    x = ggml_add(ctx, x, o);

    ggml_tensor* h2 = B.norm(x, a.ffn_norm[l], e);
    if (conv) {
        gate = ggml_mul_mat(ctx, B.matrix(a.conv_ffn_gate.at(l)), h2);
        taps = B.floats(a.conv_ffn_w[l], e, 2 * int64_t(a.conv_taps));
        h2 = df_grouped_conv(ctx, h2, gate, taps, 0, cs, g.shifts);
    }
    ggml_tensor* up = ggml_mul_mat(ctx, B.matrix(a.ffn_up.at(l)), h2);
    ggml_tensor* act = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, B.matrix(a.ffn_gate.at(l)), h2)), up);
    ggml_tensor* f = ggml_mul_mat(ctx, B.matrix(a.ffn_down.at(l)), act);
    if (conv) f = df_grouped_conv(ctx, f, gate, taps, 1, cs, g.shifts);
    return ggml_add(ctx, x, f);
}

void argmax_head(Builder& B, ggml_tensor* h, DraftGraph& g) {
    ggml_context* ctx = B.ctx;
    const int64_t n = B.a.n_block;
    ggml_tensor* p = ggml_soft_max(ctx, ggml_mul_mat(ctx, B.matrix(B.a.lm_head.weight()), h));
    ggml_tensor* ids = ggml_argmax(ctx, p);
    // Viewing p as [1, n_vocab, n] makes each probability a row of its own, so the lookup takes
    // one value per token: ids 7, 2 and 50 pick entry 7 of token 0, entry 2 of token 1 and entry
    // 50 of token 2.
    ggml_tensor* probs = ggml_get_rows(ctx, ggml_reshape_3d(ctx, p, 1, B.a.n_vocab, n), ggml_reshape_2d(ctx, ids, 1, n));
    // The copies are views of their destinations: those must stay allocated as well.
    ggml_tensor* ids_out = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_tensor* probs_out = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_output(ids_out);
    ggml_set_output(probs_out);
    g.outputs[0] = ggml_cpy(ctx, ids, ids_out);
    g.outputs[1] = ggml_cpy(ctx, ggml_reshape_1d(ctx, probs, n), probs_out);
}

void selector_head(Builder& B, ggml_tensor* h, DraftGraph& g) {
    ggml_context* ctx = B.ctx;
    const DraftArgs& a = B.a;
    const int64_t k = a.sel_top_k, d = a.sel_dim, r = a.n_block - 1;
    // The offset of one row skips the first block token, which is given; the other r = n_block - 1
    // rows are the proposals.
    ggml_tensor* hv = ggml_view_2d(ctx, h, a.n_embd, r, h->nb[1], h->nb[1]);
    ggml_tensor* z = ggml_mul_mat(ctx, B.matrix(a.lm_head.weight()), hv);
    ggml_tensor* cand = ggml_top_k(ctx, z, int(k));
    if (!vxg::backend_supports_op(cand)) {
        g.topk_refused = true;
        return;
    }
    // Scale and soft cap are applied to the k gathered logits per row, not to the whole
    // vocabulary.
    ggml_tensor* base = ggml_get_rows(ctx, ggml_reshape_3d(ctx, z, 1, a.n_vocab, r), cand);  // [1, k, r]
    if (a.logit_scale != 1.0f) base = ggml_scale(ctx, base, a.logit_scale);
    // Squashes the scores into the range between -cap and +cap: a cap of 30 turns 60 into 30 x
    // tanh(2), about 28.9. A cap of 0 or less turns this off.
    if (a.logit_softcap > 0.0f)
        base = ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, base, 1.0f / a.logit_softcap)), a.logit_softcap);
    base = ggml_reshape_2d(ctx, base, k, r);

    ggml_tensor* P = ggml_mul_mat(ctx, B.matrix(a.sel_proj.weight()), hv);  // [d, r]
    // One flat id list lets a single lookup fetch all candidate embeddings; candidate j of row i
    // stands at i x k + j.
    ggml_tensor* flat = ggml_reshape_1d(ctx, cand, k * r);
    ggml_tensor* C = ggml_reshape_3d(ctx, ggml_get_rows(ctx, B.matrix(a.sel_cand_embd.weight()), flat), d, k, r);
    ggml_tensor* prev_table = B.matrix(a.sel_prev_embd.weight());

    // The first proposal has one known predecessor, tokens[0]. Its embedding times the projected
    // hidden state is compared with each candidate, giving k scores.
    ggml_tensor* u = ggml_mul(ctx, ggml_get_rows(ctx, prev_table, ggml_view_1d(ctx, g.tokens, 1, 0)),
                              ggml_view_2d(ctx, P, d, 1, P->nb[1], 0));
    ggml_tensor* C1 = ggml_view_2d(ctx, C, d, k, C->nb[1], 0);
    ggml_tensor* first = ggml_add(ctx, ggml_mul_mat(ctx, C1, u), ggml_view_2d(ctx, base, k, 1, base->nb[1], 0));
    g.outputs[0] = cand;
    g.outputs[1] = first;
    // A block of two tokens has a single proposal row and so no transitions; the third output
    // stays null, as draft_outputs() expects.
    if (r < 2) return;

    // Rows 2 .. n-1: previous row's candidates against this row's.
    const int64_t t = r - 1;
    ggml_tensor* prev = ggml_view_1d(ctx, flat, k * t, 0);
    ggml_tensor* U = ggml_reshape_3d(ctx, ggml_get_rows(ctx, prev_table, prev), d, k, t);
    // The views of P, C and base start one row in while prev starts at row 0, so the candidates of
    // row i are paired with the state and candidates of row i + 1.
    U = ggml_mul(ctx, U, ggml_view_3d(ctx, P, d, 1, t, P->nb[1], P->nb[1], P->nb[1]));
    ggml_tensor* Cr = ggml_view_3d(ctx, C, d, k, t, C->nb[1], C->nb[2], C->nb[2]);
    // Entry [c, p, i] scores current candidate c after previous candidate p. The base score
    // depends on c alone and is broadcast over p.
    ggml_tensor* T = ggml_mul_mat(ctx, Cr, U);  // [k current, k previous, t]
    ggml_tensor* base_r = ggml_view_3d(ctx, base, k, 1, t, base->nb[1], base->nb[1], base->nb[1]);
    g.outputs[2] = ggml_add(ctx, T, base_r);
}

}  // namespace

namespace {

// Upper bounds of the tensors a build makes: per layer besides its convolutions, per
// convolution tap (four convolutions a layer), and the head with the final norm.
constexpr int64_t kLayerTensors = 160, kTapTensors = 12, kHeadTensors = 96;


}  // namespace

void build_draft_graph(ggml_context* ctx, const DraftArgs& a, DfBinder& binder, DraftGraph& g) {
    Builder B{ctx, a, binder};
    const int64_t n = a.n_block;
    const size_t base = ggml_used_mem(ctx);
    // Many taps or layers outgrow the metadata context: refuse before ggml runs out of it.
    const int64_t taps = a.conv() ? int64_t(a.conv_taps) : 0;
    // With 3 taps a layer is counted as 160 + 4 x (36 + 4) = 320 tensors. A layer that makes more
    // must raise these bounds, or the room test no longer protects the context.
    const int64_t per_layer = kLayerTensors + 4 * (kTapTensors * taps + 4);
    if (!df_room(ctx, 2 * taps + 8)) {
        g.no_room = true;
        return;
    }
    g.tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, int64_t(a.ctx_rows) + n, n, 1, 1);
    for (ggml_tensor* t : {g.tokens, g.positions, g.mask}) ggml_set_input(t);
    if (a.conv()) g.shifts = df_conv_shift_inputs(ctx, {a.conv_taps, a.conv_groups, a.conv_group_width, a.n_embd,
                                                         a.n_block});

    ggml_tensor* x = ggml_get_rows(ctx, B.matrix(a.tok_embd.weight()), g.tokens);
    for (int l = 0; l < a.n_layers; ++l) {
        // The head's share is added for each layer, so the final norm still fits after the last
        // one.
        if (!df_room(ctx, per_layer + kHeadTensors)) {
            g.no_room = true;
            return;
        }
        x = layer(B, x, l, g);
    }
    ggml_tensor* h = B.norm(x, a.output_norm, a.n_embd);

    // Every node is a tensor of ctx: a capacity of all its tensors holds the graph.
    const int64_t made = int64_t((ggml_used_mem(ctx) - base) / ggml_tensor_overhead());
    // For 2 layers the floor is 1536 nodes; the tensor count takes over once more than 1440 have
    // been made.
    const int64_t nodes = std::max(256 * int64_t(a.n_layers) + 1024, made + kHeadTensors);
    if (!df_room(ctx, kHeadTensors, nodes)) {
        g.no_room = true;
        return;
    }
    // The graph takes its memory from the same context as the tensors, hence the room test with
    // nodes just above. The head adds its tensors after it.
    g.graph = ggml_new_graph_custom(ctx, size_t(nodes), false);
    if (a.selector()) {
        selector_head(B, h, g);
        if (g.topk_refused) return;
    } else {
        argmax_head(B, h, g);
    }
    // Expanding an output pulls in the nodes it depends on. Marking it as an output keeps its
    // memory from being reused before the download.
    for (ggml_tensor* out : g.outputs)
        if (out) {
            ggml_set_output(out);
            ggml_build_forward_expand(g.graph, out);
        }
}

// With n_block 5 and top_k 4 the selector yields 16 ids, 4 first-row scores and 48 transition
// scores, the last starting at out_scores + 4. n - 1 cannot wrap, because a selector with fewer
// than two tokens has been refused.
std::array<DraftOutput, 3> draft_outputs(const DraftArgs& a) {
    if (!a.selector())
        return {DraftOutput{a.out_ids, size_t(a.n_block) * sizeof(int32_t)},
                DraftOutput{a.out_probs, size_t(a.n_block) * sizeof(float)}, DraftOutput{nullptr, 0}};
    const size_t k = size_t(a.sel_top_k), n = size_t(a.n_block);
    float* transitions = a.out_scores + k;
    return {DraftOutput{a.out_topk_ids, k * (n - 1) * sizeof(int32_t)}, DraftOutput{a.out_scores, k * sizeof(float)},
            DraftOutput{n >= 3 ? transitions : nullptr, k * k * (n >= 3 ? n - 2 : 0) * sizeof(float)}};
}

}  // namespace vxg_dflash
