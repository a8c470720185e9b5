/*
 * Adds ggml graph nodes for the parts of one layer; nothing is computed until a caller runs the
 * graph. The attention and delta-net functions turn the layer input into projections, and a fused
 * matrix is multiplied once and then cut into rows in its stored order. For the feed-forward half,
 * the routing picks experts and weights, the expert sum consumes both, and the shared expert is
 * added to that sum; a dense layer uses its own block instead.
 */
#include "runners/qwen35/qwen35_layer_parts.h"

#include "runners/shared/hybrid_graph.h"
#include "runtime/bonsai/hadamard_transform.h"

namespace vxg_q35 {

ggml_tensor* q35_scaled_product(ggml_context* ctx, Q35LayerTensors& t, ggml_tensor* w, const void* host,
                                ggml_tensor* in, int scale) {
    ggml_tensor* p = vxg::bonsai_mul_mat(ctx, w, in, host);
    // The sign test must come first: -1 means no scale and would otherwise index the array.
    if (scale >= 0 && t.scale[size_t(scale)]) p = ggml_mul(ctx, p, t.scale[size_t(scale)]);
    return p;
}

ggml_tensor* q35_rows(ggml_context* ctx, ggml_tensor* p, int64_t first, int64_t n) {
    // The view keeps the full column stride, so its rows have gaps and ggml_cont packs them. For
    // 8-row float columns, first = 2 and n = 3 read 12 bytes at offset 8 of each 32-byte column.
    return ggml_cont(ctx, ggml_view_2d(ctx, p, n, p->ne[1], p->nb[1], size_t(first) * ggml_element_size(p)));
}

Q35AttentionInputs q35_attention_inputs(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t,
                                        ggml_tensor* h) {
    const VXGgmlQwen35LayerDesc& d = a.layer(layer);
    if (d.has_separate_kv)
        return {q35_scaled_product(ctx, t, t.wq, d.wq, h, kWq), q35_scaled_product(ctx, t, t.wk, d.wk, h, kWk),
                q35_scaled_product(ctx, t, t.wv, d.wv, h, kWv)};
    const int64_t qw = a.q_width(), kvw = a.kv_width();
    ggml_tensor* p = q35_scaled_product(ctx, t, t.wq, d.wq, h, kWq);
    // With qw = 16 and kvw = 8 the rows are 0-31 query-gate, 32-39 keys and 40-47 values.
    return {q35_rows(ctx, p, 0, 2 * qw), q35_rows(ctx, p, 2 * qw, kvw), q35_rows(ctx, p, 2 * qw + kvw, kvw)};
}

Q35DeltaInputs q35_delta_inputs(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t,
                                ggml_tensor* h) {
    const VXGgmlQwen35LayerDesc& d = a.layer(layer);
    // A separate z matrix marks the split form; without it ssm_in_qkv holds all four projections.
    if (d.ssm_in_z)
        return {q35_scaled_product(ctx, t, t.in_qkv, d.ssm_in_qkv, h, kInQkv),
                q35_scaled_product(ctx, t, t.in_z, d.ssm_in_z, h, kInZ),
                q35_scaled_product(ctx, t, t.in_beta, d.ssm_in_beta, h, kInBeta),
                q35_scaled_product(ctx, t, t.in_alpha, d.ssm_in_alpha, h, kInAlpha)};
    // The fully fused projection carries no scale.
    const int64_t cc = a.conv_channels(), dout = a.delta_out(), nv = a.n_v_heads;
    ggml_tensor* p = q35_scaled_product(ctx, t, t.in_qkv, d.ssm_in_qkv, h, -1);
    // With cc = 32, dout = 16 and nv = 4 the cuts start at rows 0, 32, 48 and 52, 56 rows in all.
    return {q35_rows(ctx, p, 0, cc), q35_rows(ctx, p, cc, dout), q35_rows(ctx, p, cc + dout, nv),
            q35_rows(ctx, p, cc + dout + nv, nv)};
}

Q35Routing q35_routing(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t, ggml_tensor* h2) {
    const VXGgmlQwen35LayerDesc& d = a.layer(layer);
    ggml_tensor* logits = vxg::bonsai_mul_mat(ctx, t.router, h2, d.ffn_gate_inp);
    const vxg::TopkMoeRouting r =
        vxg::build_topk_moe_routing(ctx, logits, a.n_expert, a.n_expert_used, h2->ne[1], a.norm_topk != 0);
    ggml_tensor* w = r.weights_3d;
    if (a.expert_weights_scale != 1.0f) w = ggml_scale(ctx, w, a.expert_weights_scale);
    return {r.selected, w};
}

ggml_tensor* q35_device_expert_sum(ggml_context* ctx, const Q35DecodeArgs& a, Q35LayerTensors& t, ggml_tensor* h2,
                                   ggml_tensor* sel, ggml_tensor* w) {
    const int64_t k = a.n_expert_used, n = h2->ne[1];
    // The middle dimension of 1 lets ggml_mul_mat_id broadcast each column to its k selected
    // experts.
    ggml_tensor* x3 = ggml_reshape_3d(ctx, h2, a.n_embd, 1, n);
    ggml_tensor* gate = ggml_mul_mat_id(ctx, t.gate_exps, x3, sel);
    ggml_tensor* up = ggml_mul_mat_id(ctx, t.up_exps, x3, sel);
    ggml_tensor* e = ggml_mul(ctx, ggml_silu(ctx, gate), up);
    // Here e already has one activation per expert, and w [1, k, N] broadcasts over the n_embd
    // rows.
    ggml_tensor* dn = ggml_mul(ctx, ggml_mul_mat_id(ctx, t.down_exps, e, sel), w);
    // Each view takes one expert slot across all columns: stride nb[2], offset i x nb[1]. With k =
    // 1 this first view is the result.
    ggml_tensor* sum = ggml_view_2d(ctx, dn, a.n_embd, n, dn->nb[2], 0);
    for (int64_t i = 1; i < k; ++i)
        sum = ggml_add(ctx, sum, ggml_view_2d(ctx, dn, a.n_embd, n, dn->nb[2], size_t(i) * dn->nb[1]));
    return sum;
}

ggml_tensor* q35_with_shared_expert(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t,
                                    ggml_tensor* h2, ggml_tensor* routed) {
    const VXGgmlQwen35LayerDesc& d = a.layer(layer);
    ggml_tensor* sg = vxg::bonsai_mul_mat(ctx, t.gate_sh, h2, d.ffn_gate_shexp);
    ggml_tensor* su = vxg::bonsai_mul_mat(ctx, t.up_sh, h2, d.ffn_up_shexp);
    ggml_tensor* sh = vxg::bonsai_mul_mat(ctx, t.down_sh, ggml_mul(ctx, ggml_silu(ctx, sg), su), d.ffn_down_shexp);
    // As an [n_embd, 1] matrix the gate gives one value per column, which scales that whole column
    // of sh.
    ggml_tensor* sgate = ggml_sigmoid(ctx, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, t.gate_inp_sh, a.n_embd, 1), h2));
    return ggml_add(ctx, routed, ggml_mul(ctx, sh, sgate));
}

ggml_tensor* q35_dense_ffn(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t, ggml_tensor* h2) {
    const VXGgmlQwen35LayerDesc& d = a.layer(layer);
    ggml_tensor* act;
    if (t.gate_up) {
        // ggml_swiglu applies SiLU to the first half of the rows and multiplies by the second, so
        // the gate rows must come first.
        act = ggml_swiglu(ctx, q35_scaled_product(ctx, t, t.gate_up, d.ffn_gate_up, h2, kGateUp));
    } else {
        ggml_tensor* gp = q35_scaled_product(ctx, t, t.gate, d.ffn_gate, h2, kGate);
        ggml_tensor* upp = q35_scaled_product(ctx, t, t.up, d.ffn_up, h2, kUp);
        act = ggml_mul(ctx, ggml_silu(ctx, gp), upp);
    }
    return q35_scaled_product(ctx, t, t.down, d.ffn_down, act, kDown);
}

}  // namespace vxg_q35
