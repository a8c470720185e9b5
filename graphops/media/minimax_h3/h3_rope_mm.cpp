// Rotary embedding and the pre-scaled product of the MiniMax H3 graphs.
#include "graphops/minimax_h3.h"

#include "ggml.h"

namespace {

constexpr float kPrescaleDown = 0.0009765625f;  // 2^-10, exact
constexpr float kPrescaleUp = 1024.0f;

}  // namespace

extern "C" ggml_tensor* h3_vit_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin,
                                    int head_dim, int heads, int tokens, int rot_dims) {
    if (rot_dims <= 0) return x;
    const size_t f = sizeof(float);
    ggml_tensor* r = ggml_cont(ctx, ggml_view_3d(ctx, x, rot_dims, heads, tokens, x->nb[1], x->nb[2], 0));
    const int h = rot_dims / 2;
    ggml_tensor* x1 = ggml_view_3d(ctx, r, h, heads, tokens, r->nb[1], r->nb[2], 0);
    ggml_tensor* x2 = ggml_view_3d(ctx, r, h, heads, tokens, r->nb[1], r->nb[2], size_t(h) * f);
    ggml_tensor* rotated = ggml_concat(ctx, ggml_neg(ctx, x2), x1, 0);
    ggml_tensor* c = ggml_reshape_3d(ctx, cos, rot_dims, 1, tokens);
    ggml_tensor* s = ggml_reshape_3d(ctx, sin, rot_dims, 1, tokens);
    ggml_tensor* out = ggml_add(ctx, ggml_mul(ctx, r, c), ggml_mul(ctx, rotated, s));
    if (head_dim == rot_dims) return out;
    ggml_tensor* rest = ggml_cont(
        ctx, ggml_view_3d(ctx, x, head_dim - rot_dims, heads, tokens, x->nb[1], x->nb[2], size_t(rot_dims) * f));
    return ggml_concat(ctx, out, rest, 0);
}

extern "C" ggml_tensor* h3_mm(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int prescale) {
    // The down-scale keeps large activations and their partial sums inside F16 range in
    // quantized products; the product is scaled back. Activations far below order one
    // lose digits: their 8-bit block scales become F16 subnormals.
    if (prescale && ggml_is_quantized(weight->type))
        return ggml_scale(ctx, ggml_mul_mat(ctx, weight, ggml_scale(ctx, x, kPrescaleDown)), kPrescaleUp);
    return ggml_mul_mat(ctx, weight, x);
}
