/*
 * Adds the ggml nodes of the pre-norm blocks; nothing is computed until a caller runs the graph.
 * Both block builders normalise the input, apply a first linear layer, transform the result, apply
 * a second linear layer and add the input back. In the attention block the first product is split
 * into Q, K and V, the first two are rotated, and build_vision_attention combines them. Tensors
 * keep channels in the first dimension and tokens in the last until the heads are permuted for
 * attention.
 */
#include "runtime/vision/vision_blocks.h"

namespace vxg {

namespace {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps, int64_t rows,
                        int64_t cols) {
    ggml_tensor* h = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
    // A single token stays a one-column matrix for the products that follow.
    return rows == 1 ? ggml_reshape_2d(ctx, h, cols, 1) : h;
}

}  // namespace

ggml_tensor* vision_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* h, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, h);
    // The reshape accepts a bias of any shape whose element count equals the output width, and
    // lets it broadcast over the rows.
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, b, y->ne[0], 1));
}

ggml_tensor* vision_qkv_part(ggml_context* ctx, ggml_tensor* qkv, int64_t n, int64_t rows, int part) {
    // The offset assumes F32 data. With n = 16, part 2 starts at channel 32, or byte 128. Rows of
    // the view lie 3n channels apart, so the copy is needed before the part can be reshaped into
    // heads.
    return ggml_cont(ctx, ggml_view_2d(ctx, qkv, n, rows, qkv->nb[1], size_t(part) * size_t(n) * sizeof(float)));
}

// Channel i is paired with channel i + F, not with its neighbour. With head_dim 8 and F = 2,
// channels 0 and 1 pair with 2 and 3, while 4 to 7 pass through. The caller must ensure 2F <=
// head_dim.
ggml_tensor* vision_rotate(ggml_context* ctx, ggml_tensor* t, ggml_tensor* cos, ggml_tensor* sin, int64_t rope_half) {
    const int64_t F = rope_half, head_dim = t->ne[0], heads = t->ne[1], rows = t->ne[2];
    auto channels = [&](int64_t from, int64_t n) {
        return ggml_cont(ctx, ggml_view_3d(ctx, t, n, heads, rows, t->nb[1], t->nb[2], size_t(from) * t->nb[0]));
    };
    ggml_tensor* a = channels(0, F);
    ggml_tensor* b = channels(F, F);
    // The middle dimension of 1 broadcasts the angles, so all heads of a token turn by the same
    // amounts.
    ggml_tensor* c = ggml_reshape_3d(ctx, cos, F, 1, rows);
    ggml_tensor* s = ggml_reshape_3d(ctx, sin, F, 1, rows);
    ggml_tensor* lo = ggml_sub(ctx, ggml_mul(ctx, a, c), ggml_mul(ctx, b, s));
    ggml_tensor* hi = ggml_add(ctx, ggml_mul(ctx, a, s), ggml_mul(ctx, b, c));
    ggml_tensor* r = ggml_concat(ctx, lo, hi, 0);
    // A partial rotation keeps the remaining channels, so Q.K still spans the whole head.
    if (2 * F < head_dim) r = ggml_concat(ctx, r, channels(2 * F, head_dim - 2 * F), 0);
    return r;
}

ggml_tensor* build_vision_mlp_subgraph(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                       float eps, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                                       ggml_tensor* fc2_b, int64_t rows, int64_t cols, int64_t ffn, bool exact_gelu) {
    // The input may be a view with padded rows. The packed copy feeds both the norm and the
    // residual sum.
    x = ggml_cont(ctx, x);
    ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b, eps, rows, cols);
    ggml_tensor* a = vision_linear(ctx, fc1_w, h, fc1_b);
    a = exact_gelu ? ggml_gelu_erf(ctx, a) : ggml_gelu(ctx, a);
    if (rows == 1) a = ggml_reshape_2d(ctx, a, ffn, 1);
    return ggml_add(ctx, x, vision_linear(ctx, fc2_w, a, fc2_b));
}

ggml_tensor* build_vision_attn_subgraph(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                        float eps, ggml_tensor* qkv_w, ggml_tensor* qkv_b, ggml_tensor* out_w,
                                        ggml_tensor* out_b, ggml_tensor* cos, ggml_tensor* sin, int64_t rows,
                                        int64_t cols, int64_t heads, int64_t head_dim, int64_t rope_half,
                                        float scale) {
    x = ggml_cont(ctx, x);
    ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b, eps, rows, cols);
    ggml_tensor* qkv = vision_linear(ctx, qkv_w, h, qkv_b);
    auto heads_of = [&](int part) {
        // This reshape requires heads * head_dim == cols.
        return ggml_reshape_3d(ctx, vision_qkv_part(ctx, qkv, cols, rows, part), head_dim, heads, rows);
    };
    ggml_tensor* q = ggml_permute(ctx, vision_rotate(ctx, heads_of(0), cos, sin, rope_half), 0, 2, 1, 3);
    ggml_tensor* k = ggml_permute(ctx, vision_rotate(ctx, heads_of(1), cos, sin, rope_half), 0, 2, 1, 3);
    // V is not rotated and keeps its (head_dim, heads, rows) layout, which build_vision_attention
    // expects; Q and K arrive there already permuted.
    ggml_tensor* v = heads_of(2);
    ggml_tensor* o = build_vision_attention(ctx, q, k, v, rows, heads, head_dim, scale, false);
    // The attention result is a permuted view, so it is packed first; only then do the heads of a
    // token lie side by side and merge into cols channels.
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), cols, rows);
    return ggml_add(ctx, x, vision_linear(ctx, out_w, o, out_b));
}

}  // namespace vxg
