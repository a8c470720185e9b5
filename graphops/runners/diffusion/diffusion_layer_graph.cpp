/*
 * Builds the ggml graph of one diffusion layer and lays out the finished graph. block_shape fixes
 * the padded key/value length; build_diffusion_layer then chains attention with a residual, a
 * dense and a routed-expert branch that both start from the attention result, and a last residual.
 * LayerBuild is the shared state: weights are bound through its bind context as tensors are made,
 * while masks and host segments are appended to its vectors. Experts that run on the host cut the
 * graph, so expand_diffusion_graph must come after the layers, with the segments they collected.
 */
#include "runners/diffusion/diffusion_layer_graph.h"

#include <cmath>

#include "runners/shared/host_expert_weights.h"
#include "runners/shared/host_tensor_binder_cached.h"
#include "runners/shared/hybrid_graph.h"
#include "runtime/core/backend.h"

namespace vxg_diffusion {

namespace {

constexpr int kColumnStep = 256;
constexpr uint32_t kGeglu = 2;

constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;

// Holds a reference to the LayerBuild, so it must not outlive it.
struct Maker {
    const LayerBuild& b;

    ggml_tensor* matrix(const void* p, int type, int64_t ne0, int64_t ne1, int64_t bytes, int64_t n = 1) const {
        ggml_tensor* t = n > 1 ? ggml_new_tensor_3d(b.ctx, ggml_type(type), ne0, ne1, n)
                               : ggml_new_tensor_2d(b.ctx, ggml_type(type), ne0, ne1);
        vxg::bind_host_tensor_cached(*b.bc, t, p, size_t(bytes), kWeights);
        return t;
    }
    ggml_tensor* vec(const float* p, int64_t n) const {
        // An absent weight becomes a null tensor, which normed takes as "no scale" and other
        // callers test before multiplying.
        if (!p) return nullptr;
        ggml_tensor* t = ggml_new_tensor_1d(b.ctx, GGML_TYPE_F32, n);
        vxg::bind_host_tensor_cached(*b.bc, t, p, size_t(n) * sizeof(float), kWeights);
        return t;
    }
    // RMS-norm, times w when given.
    ggml_tensor* normed(ggml_tensor* x, ggml_tensor* w) const {
        ggml_tensor* n = ggml_rms_norm(b.ctx, x, b.eps);
        return w ? ggml_mul(b.ctx, n, w) : n;
    }
};

// The block's keys or values [head_dim, heads, T] after the prefix, padded to the mask.
ggml_tensor* full_rows(const Maker& m, const Desc& d, ggml_tensor* block, const float* prefix) {
    ggml_context* ctx = m.b.ctx;
    const BlockShape& s = m.b.shape;
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, block, 0, 2, 1, 3));  // [head_dim, T, heads]
    // The zero rows go after the block, at columns hi and up, which the mask hides. With n_past
    // 300 and 256 tokens, hi is 556 and cols 768: 212 rows are added, and 300 + 256 + 212 gives
    // 768.
    if (s.cols > s.hi) t = ggml_pad(ctx, t, 0, s.cols - s.hi, 0, 0);
    if (s.n_past < 1) return t;
    // The cache is read as [head_dim, n_past, heads], heads outermost and without gaps between
    // them. Its keys must already be normed and rotated and its values normed, since only the
    // block's rows get those steps here.
    ggml_tensor* p = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d.head_dim, s.n_past, d.n_kv_heads);
    vxg::bind_host_tensor_cached(*m.b.bc, p, prefix,
                                 size_t(s.n_past) * size_t(d.head_dim) * size_t(d.n_kv_heads) * sizeof(float),
                                 GGML_BACKEND_BUFFER_USAGE_COMPUTE);
    // The prefix comes first so that a column index equals its position, which is how the mask
    // counts.
    return ggml_concat(ctx, p, t, 1);
}

// Attention of the block over prefix and block; [n_heads * head_dim, T], or null.
ggml_tensor* attention(const Maker& m, const Desc& d, ggml_tensor* h) {
    ggml_context* ctx = m.b.ctx;
    const BlockShape& s = m.b.shape;
    const int64_t hd = d.head_dim, T = s.n_tokens;
    ggml_tensor* q = ggml_mul_mat(ctx, m.matrix(d.wq, d.wq_type, d.wq_ne0, d.wq_ne1, d.wq_bytes), h);
    ggml_tensor* k = ggml_mul_mat(ctx, m.matrix(d.wk, d.wk_type, d.wk_ne0, d.wk_ne1, d.wk_bytes), h);
    // Without a value matrix the values share the raw key projection. It has to be taken here,
    // before k is replaced by its normed and rotated form.
    ggml_tensor* v = d.has_wv ? ggml_mul_mat(ctx, m.matrix(d.wv, d.wv_type, d.wv_ne0, d.wv_ne1, d.wv_bytes), h) : k;
    q = m.normed(ggml_reshape_3d(ctx, q, hd, d.n_heads, T), m.vec(d.attn_q_norm, hd));
    k = m.normed(ggml_reshape_3d(ctx, k, hd, d.n_kv_heads, T), m.vec(d.attn_k_norm, hd));
    v = m.normed(ggml_reshape_3d(ctx, v, hd, d.n_kv_heads, T), nullptr);
    ggml_tensor* factors = d.is_swa ? nullptr : m.b.freqs;
    auto rope = [&](ggml_tensor* t) {
        // ggml_rope_ext matches the positions against the third dimension, so this must run while
        // the tensor is still [head_dim, heads, T], before the permute.
        return ggml_rope_ext(ctx, t, m.b.positions, factors, d.n_rot, GGML_ROPE_TYPE_NEOX, 0, d.rope_base, 1.0f,
                             0.0f, 1.0f, 0.0f, 0.0f);
    };
    q = ggml_permute(ctx, rope(q), 0, 2, 1, 3);  // [head_dim, T, n_heads]
    k = full_rows(m, d, rope(k), d.k_cache);
    v = full_rows(m, d, v, d.v_cache);

    // Each row sees the same columns, from visible_start up to hi, so block tokens also see the
    // ones after them.
    DecodeMask mask = get_decode_mask_cached(int(T), s.hi, visible_start(d, s.n_past), s.cols);
    ggml_tensor* mt = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, s.cols, T, 1, 1);
    vxg::bind_host_tensor_cached(*m.b.bc, mt, mask->data(), mask->size() * sizeof(ggml_fp16_t), kWeights);
    // Keeps the mask's memory alive after the cache drops its own reference, because the tensor is
    // bound to that memory. The move must follow the last use of mask above.
    m.b.masks->push_back(std::move(mask));

    // The scale of 1.0 means no division by the square root of head_dim; queries and keys are
    // already RMS-normed.
    ggml_tensor* a = ggml_flash_attn_ext(ctx, q, k, v, mt, 1.0f, 0.0f, 0.0f);
    ggml_prec_set_acc(a, GGML_PREC_F32);
    if (!vxg::backend_supports_op(a)) return nullptr;
    return ggml_reshape_2d(ctx, a, hd * d.n_heads, T);
}

// The routed experts' weighted sum [n_embd, T]: in the graph, or a host segment's output.
ggml_tensor* experts(const Maker& m, const Desc& d, ggml_tensor* e, ggml_tensor* ids, ggml_tensor* w) {
    ggml_context* ctx = m.b.ctx;
    // Gate and up share one matrix per expert, so each takes half of its rows.
    const int64_t n_embd = e->ne[0], T = e->ne[1], k = d.n_expert_used, width = d.ffn_gate_up_exps_ne1 / 2;
    // With verification on, the experts stay in the graph even for a layer marked for the host,
    // and no segment is recorded.
    if (!d.experts_on_host || vxg::host_moe_verify_enabled()) {
        ggml_tensor* gu_w = m.matrix(d.ffn_gate_up_exps, d.ffn_gate_up_exps_type, d.ffn_gate_up_exps_ne0,
                                     d.ffn_gate_up_exps_ne1, d.ffn_gate_up_exps_bytes, d.n_expert);
        ggml_tensor* down_w = m.matrix(d.ffn_down_exps, d.ffn_down_exps_type, d.ffn_down_exps_ne0,
                                       d.ffn_down_exps_ne1, d.ffn_down_exps_bytes, d.n_expert);
        // Each token becomes a batch of one column, so that its k chosen experts are applied to
        // that token alone.
        ggml_tensor* gu = ggml_mul_mat_id(ctx, gu_w, ggml_reshape_3d(ctx, e, n_embd, 1, T), ids);  // [2w, k, T]
        ggml_tensor* gate = ggml_view_3d(ctx, gu, width, k, T, gu->nb[1], gu->nb[2], 0);
        // The up half starts width elements into each column: with ne1 = 8, width is 4 and the
        // view begins 16 bytes in, as the product is F32.
        ggml_tensor* up = ggml_view_3d(ctx, gu, width, k, T, gu->nb[1], gu->nb[2], size_t(width) * gu->nb[0]);
        ggml_tensor* y = ggml_mul(ctx, ggml_mul_mat_id(ctx, down_w, ggml_geglu_split(ctx, gate, up), ids),
                                  ggml_reshape_3d(ctx, w, 1, k, T));  // [n_embd, k, T]
        // Summed over the experts in a fixed number of nodes, whatever k is.
        y = ggml_sum_rows(ctx, ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3)));  // [1, n_embd, T]
        return ggml_reshape_2d(ctx, y, n_embd, T);
    }
    vxg::HostMoeSegment s;
    s.layer = m.b.layer;
    // Flattened into contiguous tensors and marked as outputs, so the allocator does not reuse
    // their memory before the host step has read them.
    s.input = ggml_cont_1d(ctx, e, n_embd * T);
    s.ids = ggml_cont_1d(ctx, ids, k * T);
    s.weights = ggml_cont_1d(ctx, w, k * T);
    ggml_set_output(s.input);
    ggml_set_output(s.ids);
    ggml_set_output(s.weights);
    // A leaf with no producer in the graph: the segment's result has to be written here before the
    // nodes that use it run. The output mark keeps its memory from being reused.
    s.output = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, T);
    ggml_set_input(s.output);
    ggml_set_output(s.output);
    s.gate = vxg::host_expert_weights(d.ffn_gate_up_exps, d.ffn_gate_up_exps_type, d.ffn_gate_up_exps_ne0,
                                      d.ffn_gate_up_exps_ne1, d.n_expert);
    s.down = vxg::host_expert_weights(d.ffn_down_exps, d.ffn_down_exps_type, d.ffn_down_exps_ne0,
                                      d.ffn_down_exps_ne1, d.n_expert);
    s.activation = kGeglu;
    s.experts = d.n_expert;
    s.top_k = d.n_expert_used;
    s.rows = int32_t(T);
    s.hidden = int32_t(n_embd);
    s.expert_width = int32_t(width);
    m.b.segments->push_back(s);
    return s.output;
}

}  // namespace

BlockShape block_shape(int n_embd, int n_tokens, int n_past) {
    BlockShape s{n_embd, n_tokens, n_past, n_past + n_tokens, 0};
    // Rounding up keeps the tensor shapes equal while the prefix grows within a step: hi 513 to
    // 768 all give 768, and an exact multiple such as 512 stays as it is.
    s.cols = (s.hi + kColumnStep - 1) / kColumnStep * kColumnStep;
    return s;
}

int visible_start(const Desc& d, int n_past) {
    if (!d.is_swa || n_past < d.swa_window) return 0;
    // Counted from the block's start, so all its rows share one value. With a window of 1024 and
    // n_past 1500 the first visible column is 477, leaving 1023 prefix positions plus the whole
    // block.
    return n_past - d.swa_window + 1;
}

ggml_tensor* build_diffusion_layer(const Desc& d, ggml_tensor* x, const LayerBuild& b) {
    const Maker m{b};
    ggml_context* ctx = b.ctx;
    const int64_t e = b.shape.n_embd, T = b.shape.n_tokens, n = d.n_expert, k = d.n_expert_used;

    ggml_tensor* attn = attention(m, d, m.normed(x, m.vec(d.attn_norm, e)));
    // The caller must drop the build on null; the mask is already in b.masks by then.
    if (!attn) return nullptr;
    ggml_tensor* wo = m.matrix(d.wo, d.wo_type, d.wo_ne0, d.wo_ne1, d.wo_bytes);
    ggml_tensor* a = ggml_add(ctx, m.normed(ggml_mul_mat(ctx, wo, attn), m.vec(d.attn_post_norm, e)), x);

    // Dense branch.
    ggml_tensor* h2 = m.normed(a, m.vec(d.ffn_norm, e));
    ggml_tensor* gate = ggml_mul_mat(ctx, m.matrix(d.ffn_gate, d.ffn_gate_type, d.ffn_gate_ne0, d.ffn_gate_ne1,
                                                   d.ffn_gate_bytes), h2);
    ggml_tensor* up = ggml_mul_mat(ctx, m.matrix(d.ffn_up, d.ffn_up_type, d.ffn_up_ne0, d.ffn_up_ne1, d.ffn_up_bytes),
                                   h2);
    ggml_tensor* down = m.matrix(d.ffn_down, d.ffn_down_type, d.ffn_down_ne0, d.ffn_down_ne1, d.ffn_down_bytes);
    ggml_tensor* dense = m.normed(ggml_mul_mat(ctx, down, ggml_geglu_split(ctx, gate, up)),
                                  m.vec(d.ffn_post_norm_1, e));

    // Router.
    ggml_tensor* r = ggml_scale(ctx, ggml_rms_norm(ctx, a, b.eps), d.router_scale);
    // The router reads the attention result through its own norm and scales, not through the norm
    // of either branch.
    if (ggml_tensor* s = m.vec(d.ffn_gate_inp_scale, e)) r = ggml_mul(ctx, r, s);
    ggml_tensor* router = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e, n);
    vxg::bind_host_tensor_cached(*b.bc, router, d.ffn_gate_inp, size_t(e) * size_t(n) * sizeof(float), kWeights);
    const vxg::TopkMoeRouting route = vxg::build_topk_moe_routing(ctx, ggml_mul_mat(ctx, router, r), n, k, T, true);
    ggml_tensor* w = route.weights;  // [k, T]
    if (ggml_tensor* scale = m.vec(d.ffn_exp_scale, n)) {
        // Looks up one factor per chosen expert: scales {1, 0.5, 2} with ids 2 and 0 give 2 and 1.
        // The ids are flattened for the lookup and the result is shaped back to match w.
        ggml_tensor* chosen = ggml_get_rows(ctx, ggml_reshape_2d(ctx, scale, 1, n), ggml_reshape_1d(ctx, route.selected, k * T));
        w = ggml_mul(ctx, w, ggml_reshape_2d(ctx, chosen, k, T));
    }

    ggml_tensor* y = experts(m, d, m.normed(a, m.vec(d.ffn_pre_norm_2, e)), route.selected, w);
    // The branches are added first and normed together before the residual joins.
    ggml_tensor* sum = ggml_add(ctx, dense, m.normed(y, m.vec(d.ffn_post_norm_2, e)));
    ggml_tensor* out = ggml_add(ctx, m.normed(sum, m.vec(d.ffn_post_norm, e)), a);
    // Scales the residual too, not just the branches; a scale of 1 adds no node.
    if (std::fabs(double(d.layer_scale) - 1.0) > 1e-9) out = ggml_scale(ctx, out, d.layer_scale);
    return out;
}

ggml_cgraph* expand_diffusion_graph(ggml_context* ctx, size_t nodes, const std::vector<vxg::HostMoeSegment>& segs,
                                    ggml_tensor* out) {
    ggml_cgraph* g = ggml_new_graph_custom(ctx, nodes, false);
    // out does not depend on these tensors, since a segment's output is a leaf, so they would
    // never be computed unless expanded here. Taking segments in layer order also puts each
    // hand-over ahead of the nodes that need its result.
    for (const vxg::HostMoeSegment& s : segs) {
        ggml_build_forward_expand(g, s.input);
        ggml_build_forward_expand(g, s.ids);
        ggml_build_forward_expand(g, s.weights);
    }
    ggml_build_forward_expand(g, out);
    return g;
}

}  // namespace vxg_diffusion
