/*
 * Builds a layer's feed-forward block as ggml graph nodes. create_moe_block declares the tensors,
 * bind_moe_block ties them to the record's memory, and moe_ffn_block wires them together. The
 * router picks the top experts and their weights for each row; device_experts then turns these
 * into graph nodes, or host_segment packs the same tensors for the CPU and leaves an empty tensor
 * for the result. Creation and binding need the same record, width and with_dense flag, because
 * binding works out the byte counts anew.
 */
#include "runners/gemma4/gemma4_moe_block.h"

#include <cmath>

#include "runners/gemma4/gemma4_graph_parts.h"
#include "runners/shared/host_expert_weights.h"

namespace vxg_gemma4 {

namespace {

// Only the host segment reads these three activation constants. The device path takes its
// activation from ggml_geglu_split, so a change of activation has to be made in both.
constexpr uint32_t kGeglu = 2;
constexpr float kGeluAlpha = 1.702f;
constexpr float kGeluLimit = 7.0f;
constexpr float kMinRoutingSum = 0.00006103515625f;  // 2^-14

ggml_tensor* mat3(ggml_context* ctx, int type, int64_t ne0, int64_t ne1, int64_t n) {
    return ggml_new_tensor_3d(ctx, ggml_type(type), ne0, ne1, n);
}


}  // namespace

// Floats next to 1 lie about 6e-8 below and 1.2e-7 above it, so with a limit of 1e-9 only exactly
// 1.0f counts as unscaled.
bool moe_layer_scaled(float scale) { return std::fabs(double(scale) - 1.0) > 1e-9; }

// Without with_dense the four dense fields are left as they were. The caller must fill them before
// moe_ffn_block, which reads them unconditionally.
void create_moe_block(ggml_context* ctx, const MoeDesc& d, int n_embd, bool device_experts, bool with_dense,
                      MoeBlockTensors& t) {
    if (with_dense) {
        t.ffn_norm = g4_vec(ctx, n_embd);
        t.gate_up = ggml_new_tensor_2d(ctx, ggml_type(d.ffn_gate_up_type), d.ffn_gate_up_ne0, d.ffn_gate_up_ne1);
        t.down = ggml_new_tensor_2d(ctx, ggml_type(d.ffn_down_type), d.ffn_down_ne0, d.ffn_down_ne1);
        t.post_norm_1 = g4_vec(ctx, n_embd);
    }
    t.router = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, d.n_expert);
    // An optional tensor stays null when the record has no data for it; binding and graph building
    // test the tensor, not the record.
    if (d.ffn_gate_inp_scale) t.router_in_scale = g4_vec(ctx, n_embd);
    t.norm_2 = g4_vec(ctx, n_embd);
    if (device_experts) {
        t.gate_up_exps = mat3(ctx, d.ffn_gate_up_exps_type, d.ffn_gate_up_exps_ne0, d.ffn_gate_up_exps_ne1, d.n_expert);
        t.down_exps = mat3(ctx, d.ffn_down_exps_type, d.ffn_down_exps_ne0, d.ffn_down_exps_ne1, d.n_expert);
    }
    if (d.ffn_down_exps_scale) t.exps_scale = g4_vec(ctx, d.n_expert);
    t.post_norm_2 = g4_vec(ctx, n_embd);
    t.post_norm = g4_vec(ctx, n_embd);
}

void bind_moe_block(const MoeBind& bind, const MoeDesc& d, int n_embd, bool with_dense, const MoeBlockTensors& t) {
    const size_t vec = size_t(n_embd) * sizeof(float);
    if (with_dense) {
        bind(t.gate_up, d.ffn_gate_up, size_t(d.ffn_gate_up_bytes));
        bind(t.down, d.ffn_down, size_t(d.ffn_down_bytes));
    }
    // One test covers both expert matrices, since create_moe_block makes them together or not at
    // all.
    if (t.gate_up_exps) {
        bind(t.gate_up_exps, d.ffn_gate_up_exps, size_t(d.ffn_gate_up_exps_bytes));
        bind(t.down_exps, d.ffn_down_exps, size_t(d.ffn_down_exps_bytes));
    }
    // The router is F32 with one row of n_embd per expert: width 64 and 4 experts give 64 * 4 * 4
    // = 1024 bytes.
    bind(t.router, d.ffn_gate_inp, vec * size_t(d.n_expert));
    if (with_dense) {
        bind(t.ffn_norm, d.ffn_norm, vec);
        bind(t.post_norm_1, d.ffn_post_norm_1, vec);
    }
    bind(t.norm_2, d.ffn_norm_2, vec);
    bind(t.post_norm_2, d.ffn_post_norm_2, vec);
    bind(t.post_norm, d.ffn_post_norm, vec);
    if (t.router_in_scale) bind(t.router_in_scale, d.ffn_gate_inp_scale, vec);
    if (t.exps_scale) bind(t.exps_scale, d.ffn_down_exps_scale, size_t(d.n_expert) * sizeof(float));
}

namespace {

// The weighted sum of the chosen experts' outputs, [n_embd, r].
ggml_tensor* device_experts(ggml_context* ctx, const MoeBlockTensors& t, ggml_tensor* x2, ggml_tensor* ids,
                            ggml_tensor* w, const MoeBlockCall& c) {
    const int64_t e = c.n_embd, r = x2->ne[1], k = c.d->n_expert_used, width = t.gate_up_exps->ne[1] / 2;
    // The middle dimension of 1 lets each row of x2 be multiplied by all k of its chosen experts,
    // giving [2 * width, k, r].
    ggml_tensor* gu = ggml_mul_mat_id(ctx, t.gate_up_exps, ggml_reshape_3d(ctx, x2, e, 1, r), ids);
    ggml_tensor* gate = ggml_view_3d(ctx, gu, width, k, r, gu->nb[1], gu->nb[2], 0);
    // Gate and up share one product: with 8 rows per expert, width is 4 and up starts 4 elements
    // into each column.
    ggml_tensor* up = ggml_view_3d(ctx, gu, width, k, r, gu->nb[1], gu->nb[2], size_t(width) * gu->nb[0]);
    // w is [1, k, r], so each expert's whole output vector is multiplied by its one weight.
    ggml_tensor* d = ggml_mul(ctx, ggml_mul_mat_id(ctx, t.down_exps, ggml_geglu_split(ctx, gate, up), ids), w);
    // Slice j is expert choice j for every row: it starts j columns in and steps by nb[2], from
    // one row to the next.
    auto slice = [&](int64_t j) { return ggml_view_2d(ctx, d, e, r, d->nb[2], size_t(j) * d->nb[1]); };
    ggml_tensor* sum = slice(0);
    for (int64_t j = 1; j < k; ++j) sum = ggml_add(ctx, sum, slice(j));
    // With a single expert no add takes place and sum is still a strided view, so it is copied
    // into a tensor of its own.
    return k == 1 ? ggml_cont(ctx, sum) : sum;
}

vxg::HostMoeSegment host_segment(ggml_context* ctx, ggml_tensor* x2, ggml_tensor* ids, ggml_tensor* w,
                                 const MoeBlockCall& c) {
    const MoeDesc& d = *c.d;
    const int64_t r = x2->ne[1], pairs = r * d.n_expert_used;
    vxg::HostMoeSegment s;
    s.layer = c.layer;
    s.input = ggml_cont_1d(ctx, x2, int64_t(c.n_embd) * r);
    s.ids = ggml_cont_1d(ctx, ids, pairs);
    s.weights = ggml_cont_1d(ctx, w, pairs);
    // Marked as outputs so that the allocator does not reuse their memory before the host has read
    // them.
    ggml_set_output(s.input);
    ggml_set_output(s.ids);
    ggml_set_output(s.weights);
    // This tensor has no source operation, so the graph holds no edge from input, ids and weights
    // to it. Whoever expands the graph must add those three explicitly.
    s.output = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.n_embd, r);
    ggml_set_input(s.output);
    ggml_set_output(s.output);
    s.gate = vxg::host_expert_weights(d.ffn_gate_up_exps, d.ffn_gate_up_exps_type, d.ffn_gate_up_exps_ne0,
                                      d.ffn_gate_up_exps_ne1, d.n_expert);
    s.down = vxg::host_expert_weights(d.ffn_down_exps, d.ffn_down_exps_type, d.ffn_down_exps_ne0,
                                      d.ffn_down_exps_ne1, d.n_expert);
    s.activation = kGeglu;
    s.activation_alpha = kGeluAlpha;
    s.activation_limit = kGeluLimit;
    s.experts = d.n_expert;
    s.top_k = d.n_expert_used;
    s.rows = int32_t(r);
    s.decode_rows = false;
    s.hidden = c.n_embd;
    s.expert_width = int32_t(d.ffn_gate_up_exps_ne1 / 2);
    s.zero_on_other_ranks = 0;
    return s;
}

}  // namespace

ggml_tensor* moe_ffn_block(ggml_context* ctx, const MoeBlockTensors& t, ggml_tensor* h, const MoeBlockCall& c) {
    const MoeDesc& d = *c.d;
    const int64_t e = c.n_embd, r = h->ne[1], k = d.n_expert_used, n = d.n_expert;
    const float eps = c.eps;
    h = ggml_reshape_2d(ctx, h, e, r);

    // Dense branch.
    const int64_t f = t.gate_up->ne[1] / 2;
    ggml_tensor* gu = ggml_mul_mat(ctx, t.gate_up, g4_normed(ctx, h, t.ffn_norm, eps));
    // The dense branch splits its product the same way, half gate and half up, so ffn_down takes f
    // inputs.
    ggml_tensor* gate = ggml_view_2d(ctx, gu, f, r, gu->nb[1], 0);
    ggml_tensor* up = ggml_view_2d(ctx, gu, f, r, gu->nb[1], size_t(f) * gu->nb[0]);
    ggml_tensor* dn = ggml_mul_mat(ctx, t.down, ggml_mul(ctx, ggml_gelu(ctx, gate), up));
    if (c.boundary) {
        c.boundary->push_back(dn);
        // The cut is the node the rest of the layer reads, so it is in the graph.
        if (c.cuts) c.cut_list->push_back(dn = ggml_reshape_1d(ctx, dn, e * r));
    }
    ggml_tensor* y1 = g4_normed(ctx, dn, t.post_norm_1, eps);

    // Router.
    ggml_tensor* rin = ggml_scale(ctx, ggml_rms_norm(ctx, h, eps), d.router_scale);
    if (t.router_in_scale) rin = ggml_mul(ctx, rin, t.router_in_scale);
    ggml_tensor* probs = ggml_soft_max(ctx, ggml_mul_mat(ctx, t.router, rin));  // [n, r]
    ggml_tensor* ids = ggml_top_k(ctx, probs, int(k));                          // [k, r]
    // Viewing probs as [1, n, r] makes ggml_get_rows pick single probabilities, row by row, at the
    // chosen ids.
    ggml_tensor* w = ggml_reshape_2d(ctx, ggml_get_rows(ctx, ggml_reshape_3d(ctx, probs, 1, n, r), ids), k, r);
    ggml_tensor* sum = ggml_sum_rows(ctx, w);
    if (c.clamp) sum = ggml_clamp(ctx, sum, kMinRoutingSum, INFINITY);
    // Rescales the chosen probabilities to sum to 1: 0.5 and 0.3 become 0.625 and 0.375. The
    // optional clamp keeps a vanishing sum from dividing by zero.
    w = ggml_div(ctx, w, sum);
    // The per-expert factor goes into the weight, which equals scaling that expert's output. It
    // comes after the division, so the weights need not sum to 1 any more.
    if (t.exps_scale) {
        ggml_tensor* flat = ggml_reshape_1d(ctx, ids, k * r);
        ggml_tensor* s = ggml_get_rows(ctx, ggml_reshape_2d(ctx, t.exps_scale, 1, n), flat);  // [1, k * r]
        w = ggml_mul(ctx, w, ggml_reshape_2d(ctx, s, k, r));
    }
    w = ggml_reshape_3d(ctx, w, 1, k, r);
    if (c.routing) *c.routing = w;

    // Experts.
    ggml_tensor* x2 = g4_normed(ctx, h, t.norm_2, eps);
    ggml_tensor* y2;
    if (c.cpu) {
        vxg::HostMoeSegment s = host_segment(ctx, x2, ids, w, c);
        // The reference is an extra output only; the layer goes on from the host's result either
        // way.
        if (c.reference && t.gate_up_exps) {
            s.reference = ggml_cont_1d(ctx, device_experts(ctx, t, x2, ids, w, c), e * r);
            ggml_set_output(s.reference);
        }
        y2 = s.output;
        c.segments->push_back(s);
    } else {
        y2 = device_experts(ctx, t, x2, ids, w, c);
        if (c.boundary) {
            y2 = ggml_reshape_2d(ctx, y2, e, r);
            c.boundary->push_back(y2);
            if (c.cuts) c.cut_list->push_back(y2 = ggml_reshape_1d(ctx, y2, e * r));
        }
    }
    // The residual h is added after the last norm and before the layer scale, so the scale
    // multiplies the residual too.
    ggml_tensor* s = g4_normed(ctx, ggml_add(ctx, y1, g4_normed(ctx, y2, t.post_norm_2, eps)), t.post_norm, eps);
    ggml_tensor* out = ggml_add(ctx, s, h);
    if (moe_layer_scaled(d.layer_scale)) out = ggml_scale(ctx, out, d.layer_scale);
    return out;
}

}  // namespace vxg_gemma4
