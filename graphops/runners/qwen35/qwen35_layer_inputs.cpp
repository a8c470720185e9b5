/*
 * Builds the input products of attention and delta-net layers and returns them in one form,
 * whether the record holds separate matrices or a fused one. Separate matrices give one scaled
 * product each; a fused one is multiplied once and its result cut by rows.
 */
#include "runners/qwen35/qwen35_layer_inputs.h"

#include "runtime/bonsai/hadamard_transform.h"

namespace vxg_q35 {

ggml_tensor* q35_scaled_product(ggml_context* ctx, Q35LayerTensors& t, ggml_tensor* w, const void* host,
                                ggml_tensor* in, int scale) {
    ggml_tensor* p = vxg::bonsai_mul_mat(ctx, w, in, host);
    // The sign is tested before indexing; without a scale the product passes unchanged.
    if (scale >= 0 && t.scale[size_t(scale)]) p = ggml_mul(ctx, p, t.scale[size_t(scale)]);
    return p;
}

ggml_tensor* q35_rows(ggml_context* ctx, ggml_tensor* p, int64_t first, int64_t n) {
    // The view keeps the stride of p to step over the other rows, and ggml_cont then packs it.
    return ggml_cont(ctx, ggml_view_2d(ctx, p, n, p->ne[1], p->nb[1], size_t(first) * ggml_element_size(p)));
}

Q35AttentionInputs q35_attention_inputs(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t,
                                        ggml_tensor* h) {
    const VXGgmlQwen35LayerDesc& d = a.layer(layer);
    if (d.has_separate_kv)
        return {q35_scaled_product(ctx, t, t.wq, d.wq, h, kWq), q35_scaled_product(ctx, t, t.wk, d.wk, h, kWk),
                q35_scaled_product(ctx, t, t.wv, d.wv, h, kWv)};
    // With qw = 8 and kvw = 4 the fused rows start at 0, 16 and 20.
    const int64_t qw = a.q_width(), kvw = a.kv_width();
    ggml_tensor* p = q35_scaled_product(ctx, t, t.wq, d.wq, h, kWq);
    return {q35_rows(ctx, p, 0, 2 * qw), q35_rows(ctx, p, 2 * qw, kvw), q35_rows(ctx, p, 2 * qw + kvw, kvw)};
}

Q35DeltaInputs q35_delta_inputs(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t,
                                ggml_tensor* h) {
    const VXGgmlQwen35LayerDesc& d = a.layer(layer);
    // A null z matrix is what selects the fused form.
    if (d.ssm_in_z)
        return {q35_scaled_product(ctx, t, t.in_qkv, d.ssm_in_qkv, h, kInQkv),
                q35_scaled_product(ctx, t, t.in_z, d.ssm_in_z, h, kInZ),
                q35_scaled_product(ctx, t, t.in_beta, d.ssm_in_beta, h, kInBeta),
                q35_scaled_product(ctx, t, t.in_alpha, d.ssm_in_alpha, h, kInAlpha)};
    // The fully fused projection carries no scale.
    const int64_t cc = a.conv_channels(), dout = a.delta_out(), nv = a.n_v_heads;
    ggml_tensor* p = q35_scaled_product(ctx, t, t.in_qkv, d.ssm_in_qkv, h, -1);
    // The cuts follow the order qkv, z, beta, alpha.
    return {q35_rows(ctx, p, 0, cc), q35_rows(ctx, p, cc, dout), q35_rows(ctx, p, cc + dout, nv),
            q35_rows(ctx, p, cc + dout + nv, nv)};
}

}  // namespace vxg_q35
