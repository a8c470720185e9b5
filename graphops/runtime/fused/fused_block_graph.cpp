/*
 * Builds the normalise, multiply and gate steps of the fused blocks as ggml nodes, and passes a
 * null node on down the chain so that a caller can test the last result alone.
 */
#include "runtime/fused/fused_block_graph.h"

#include "runtime/bonsai/hadamard_transform.h"

namespace vxg {

ggml_tensor* rms_norm_scaled(ggml_context* ctx, ggml_tensor* x, float eps, ggml_tensor* g) {
    ggml_tensor* n = x ? ggml_rms_norm(ctx, x, eps) : nullptr;
    return n ? ggml_mul(ctx, n, g) : nullptr;
}

ggml_tensor* weight_product(ggml_context* ctx, const BoundWeight& w, ggml_tensor* x) {
    return x ? bonsai_mul_mat(ctx, w.tensor, x, w.data) : nullptr;
}

ggml_tensor* gated_ffn(ggml_context* ctx, const BoundWeight& gate_up, const BoundWeight& down, ggml_tensor* n,
                       int64_t half_dim, bool geglu) {
    ggml_tensor* p = weight_product(ctx, gate_up, n);
    if (!p) return nullptr;
    const size_t half_bytes = size_t(half_dim) * ggml_element_size(p);
    ggml_tensor* gate = ggml_view_2d(ctx, p, half_dim, p->ne[1], p->nb[1], 0);
    // Each row of p holds gate, then up: with half_dim 64 and 4-byte floats, up starts 256 bytes
    // in. Both views keep p's row stride.
    ggml_tensor* up = ggml_view_2d(ctx, p, half_dim, p->ne[1], p->nb[1], half_bytes);
    if (!gate || !up) return nullptr;
    ggml_tensor* a = geglu ? ggml_geglu_split(ctx, gate, up) : ggml_swiglu_split(ctx, gate, up);
    return weight_product(ctx, down, a);
}

}  // namespace vxg
