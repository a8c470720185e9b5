// The two graph helpers of the text-encoder trunk, exported for engines that build their
// own Qwen text-encoder graphs.
#include "graphops/qwen_text_encoder.h"

#include "ggml.h"

extern "C" ggml_tensor* qte_rope_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin,
                                      int32_t head_dim, int32_t heads, int32_t T) {
    const int64_t half = head_dim / 2;
    auto part = [&](int64_t first) {
        return ggml_cont(ctx, ggml_view_3d(ctx, x, half, heads, T, x->nb[1], x->nb[2], size_t(first) * x->nb[0]));
    };
    ggml_tensor* rotated = ggml_concat(ctx, ggml_neg(ctx, part(half)), part(0), 0);
    ggml_tensor* c = ggml_reshape_3d(ctx, cos, head_dim, 1, T);
    ggml_tensor* s = ggml_reshape_3d(ctx, sin, head_dim, 1, T);
    return ggml_add(ctx, ggml_mul(ctx, x, c), ggml_mul(ctx, rotated, s));
}

extern "C" ggml_tensor* qi_mm(ggml_context* ctx, ggml_tensor* W, ggml_tensor* x, int32_t prescale) {
    if (!(prescale & 1)) return ggml_mul_mat(ctx, W, x);
    // Small activations keep a quantized product's F16 intermediates in range.
    return ggml_scale(ctx, ggml_mul_mat(ctx, W, ggml_scale(ctx, x, 0.0009765625f)), 1024.0f);
}
