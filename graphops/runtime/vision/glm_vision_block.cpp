/*
 * Checks the dimensions of a vision block and appends its nodes to a graph that the caller is
 * building. The checks have to pass first, since the builder uses the same dimensions to shape its
 * weights without testing them again. The block is attention with rotated queries and keys
 * followed by a SiLU-gated feed-forward part, each added to its input. The returned tensor holds
 * no values until the caller has allocated the graph, filled the weights and run it.
 */
#include "runtime/vision/glm_vision_block.h"

#include <cmath>

#include "runtime/vision/vision_blocks.h"

namespace vxg {

// One matrix yields q, k and v together, hence 3 * cols outputs: 1024 columns need 3072. ffn_dim
// may be any positive size, and one byte count covers both gate and up because they share a shape.
void check_glm_vision_dims(VisionShapeCheck& check, const GlmVisionDims& d, int64_t cols) {
    check.equal(d.norm_dim, cols, "norm_dim")
        .equal(d.qkv_ne0, cols, "qkv_ne0")
        .equal(d.qkv_ne1, 3 * cols, "qkv_ne1")
        .holds(d.qkv_bytes, d.qkv_ne0, d.qkv_ne1, "qkv_bytes")
        .equal(d.proj_ne0, cols, "proj_ne0")
        .equal(d.proj_ne1, cols, "proj_ne1")
        .holds(d.proj_bytes, d.proj_ne0, d.proj_ne1, "proj_bytes")
        .equal(d.mlp_dim, cols, "mlp_dim")
        .positive(d.ffn_dim, "ffn_dim")
        .holds(d.gate_up_bytes, d.mlp_dim, d.ffn_dim, "gate_up_bytes")
        .holds(d.down_bytes, d.ffn_dim, d.mlp_dim, "down_bytes");
}

ggml_tensor* add_glm_vision_block(ggml_context* ctx, VisionWeights& weights, ggml_tensor* x, const GlmVisionWeights& w,
                                  const GlmVisionDims& d, const VisionRope& rope, ggml_tensor* cos, ggml_tensor* sin,
                                  float eps, float scale, float clamp_limit) {
    const NewCopyFill fill = NewCopyFill::kAfterAlloc;
    const int64_t cols = x->ne[0], rows = x->ne[1], heads = rope.heads, head_dim = rope.head_dim;
    ggml_tensor* norm1 = weights.cached(w.norm1_w, d.norm_dim, 1, fill);
    ggml_tensor* qkv_w = weights.cached(w.qkv_w, d.qkv_ne0, d.qkv_ne1, fill);
    ggml_tensor* qkv_b = weights.cached(w.qkv_b, d.qkv_ne1, 1, fill);
    ggml_tensor* q_norm = weights.cached(w.q_norm_w, head_dim, 1, fill);
    ggml_tensor* k_norm = weights.cached(w.k_norm_w, head_dim, 1, fill);
    ggml_tensor* proj_w = weights.cached(w.proj_w, d.proj_ne0, d.proj_ne1, fill);
    ggml_tensor* proj_b = weights.cached(w.proj_b, d.proj_ne1, 1, fill);
    ggml_tensor* norm2 = weights.cached(w.norm2_w, d.norm_dim, 1, fill);
    ggml_tensor* gate_w = weights.cached(w.gate_w, d.mlp_dim, d.ffn_dim, fill);
    ggml_tensor* gate_b = weights.cached(w.gate_b, d.ffn_dim, 1, fill);
    ggml_tensor* up_w = weights.cached(w.up_w, d.mlp_dim, d.ffn_dim, fill);
    ggml_tensor* up_b = weights.cached(w.up_b, d.ffn_dim, 1, fill);
    ggml_tensor* down_w = weights.cached(w.down_w, d.ffn_dim, d.mlp_dim, fill);
    ggml_tensor* down_b = weights.cached(w.down_b, d.mlp_dim, 1, fill);

    x = ggml_cont(ctx, x);
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), norm1);
    ggml_tensor* qkv = vision_linear(ctx, qkv_w, h, qkv_b);
    // Normalizes and rotates while heads are still the second dimension, then swaps heads and rows
    // for the attention call. Part 0 is q and part 1 is k.
    auto normed_head = [&](int part, ggml_tensor* norm_w) {
        ggml_tensor* t = ggml_reshape_3d(ctx, vision_qkv_part(ctx, qkv, cols, rows, part), head_dim, heads, rows);
        t = ggml_mul(ctx, ggml_rms_norm(ctx, t, eps), norm_w);
        return ggml_permute(ctx, vision_rotate(ctx, t, cos, sin, rope.rope_half), 0, 2, 1, 3);
    };
    ggml_tensor* q = normed_head(0, q_norm);
    ggml_tensor* k = normed_head(1, k_norm);
    // Values get no norm and no rotation, and stay in head_dim, heads, rows order.
    ggml_tensor* v = ggml_reshape_3d(ctx, vision_qkv_part(ctx, qkv, cols, rows, 2), head_dim, heads, rows);
    ggml_tensor* o = build_vision_attention(ctx, q, k, v, rows, heads, head_dim, scale, false);
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), cols, rows);
    ggml_tensor* r = ggml_cont(ctx, ggml_add(ctx, x, vision_linear(ctx, proj_w, o, proj_b)));

    ggml_tensor* h2 = ggml_mul(ctx, ggml_rms_norm(ctx, r, eps), norm2);
    ggml_tensor* g = vision_linear(ctx, gate_w, h2, gate_b);
    ggml_tensor* u = vision_linear(ctx, up_w, h2, up_b);
    // A limit of zero or less turns clamping off. The gate is capped only from above, as SiLU
    // already brings large negative inputs close to zero: with a limit of 10, a gate value of -50
    // stays while an up value of -50 becomes -10.
    if (clamp_limit > 0.0f) {
        g = ggml_clamp(ctx, g, -INFINITY, clamp_limit);
        u = ggml_clamp(ctx, u, -clamp_limit, clamp_limit);
    }
    return ggml_add(ctx, r, vision_linear(ctx, down_w, ggml_mul(ctx, ggml_silu(ctx, g), u), down_b));
}

}  // namespace vxg
