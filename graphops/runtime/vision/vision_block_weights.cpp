/*
 * Validates the raw weight pointers and sizes of an attention or MLP block, binds them as graph
 * tensors and passes those to the subgraph builders. A check function must succeed before the
 * matching add function runs, because the add functions take tensor sizes straight from the same
 * dimensions. Attention also needs its rotary tables bound first, and they are passed in
 * separately so that several blocks can share one pair. The row count and width come from the
 * input tensor itself.
 */
#include "runtime/vision/vision_block_weights.h"

#include "runtime/vision/vision_blocks.h"

namespace vxg {

// Everything follows from the hidden width. For 16 columns the joint projection must be 16 by 48
// with a bias of 48, and its buffer must hold at least 16 * 48 * 4 = 3072 bytes. A larger buffer
// is accepted.
void check_vision_attn(VisionShapeCheck& check, const VisionAttnWeights& w, const VisionAttnDims& d, int64_t cols) {
    check.present(w.ln_w, "ln_w")
        .present(w.ln_b, "ln_b")
        .present(w.qkv_w, "qkv_w")
        .present(w.qkv_b, "qkv_b")
        .present(w.out_w, "out_w")
        .present(w.out_b, "out_b")
        .equal(d.ln_dim, cols, "ln_dim")
        .equal(d.qkv_ne0, cols, "qkv_ne0")
        .equal(d.qkv_ne1, 3 * cols, "qkv_ne1")
        .holds(d.qkv_bytes, d.qkv_ne0, d.qkv_ne1, "qkv_bytes")
        .equal(d.qkv_b_len, 3 * cols, "qkv_b_len")
        .equal(d.out_ne0, cols, "out_ne0")
        .equal(d.out_ne1, cols, "out_ne1")
        .holds(d.out_bytes, d.out_ne0, d.out_ne1, "out_bytes")
        .equal(d.out_b_len, cols, "out_b_len");
}

// The inner width is free as long as it is positive; the first bias and the second matrix must
// then agree with it. With 16 columns and an inner width of 8, each matrix needs at least 512
// bytes.
void check_vision_mlp(VisionShapeCheck& check, const VisionMlpWeights& w, const VisionMlpDims& d, int64_t cols) {
    check.present(w.ln_w, "ln_w")
        .present(w.ln_b, "ln_b")
        .present(w.fc1_w, "fc1_w")
        .present(w.fc1_b, "fc1_b")
        .present(w.fc2_w, "fc2_w")
        .present(w.fc2_b, "fc2_b")
        .equal(d.ln_dim, cols, "ln_dim")
        .equal(d.fc1_ne0, cols, "fc1_ne0")
        .positive(d.fc1_ne1, "fc1_ne1")
        .holds(d.fc1_bytes, d.fc1_ne0, d.fc1_ne1, "fc1_bytes")
        .equal(d.fc1_b_len, d.fc1_ne1, "fc1_b_len")
        .equal(d.fc2_ne0, d.fc1_ne1, "fc2_ne0")
        .equal(d.fc2_ne1, cols, "fc2_ne1")
        .holds(d.fc2_bytes, d.fc2_ne0, d.fc2_ne1, "fc2_bytes")
        .equal(d.fc2_b_len, cols, "fc2_b_len");
}

VisionRopeTensors add_vision_rope_tables(VisionWeights& weights, const VisionRope& rope, const char* message) {
    // Widening before the multiplication keeps the element count from overflowing int. The count
    // is flat; vision_rotate gives the tables their shape.
    const int64_t n = int64_t(rope.rope_half) * rope.rope_rows;
    return VisionRopeTensors{weights.input(GGML_TYPE_F32, rope.cos, n, message),
                             weights.input(GGML_TYPE_F32, rope.sin, n, message)};
}

ggml_tensor* add_vision_attn_block(ggml_context* ctx, VisionWeights& weights, ggml_tensor* x,
                                   const VisionAttnWeights& w, const VisionAttnDims& d, const VisionRope& rope,
                                   const VisionRopeTensors& tables, float eps, float scale, NewCopyFill fill) {
    // Vectors are bound as (n, 1) matrices, so norm weights and biases broadcast over the token
    // rows.
    ggml_tensor* ln_w = weights.cached(w.ln_w, d.ln_dim, 1, fill);
    ggml_tensor* ln_b = weights.cached(w.ln_b, d.ln_dim, 1, fill);
    ggml_tensor* qkv_w = weights.cached(w.qkv_w, d.qkv_ne0, d.qkv_ne1, fill);
    ggml_tensor* qkv_b = weights.cached(w.qkv_b, d.qkv_b_len, 1, fill);
    ggml_tensor* out_w = weights.cached(w.out_w, d.out_ne0, d.out_ne1, fill);
    ggml_tensor* out_b = weights.cached(w.out_b, d.out_b_len, 1, fill);
    // In ggml order ne[0] is the width and ne[1] the token count, hence the reversed look of these
    // two arguments.
    return build_vision_attn_subgraph(ctx, x, ln_w, ln_b, eps, qkv_w, qkv_b, out_w, out_b, tables.cos, tables.sin,
                                      x->ne[1], x->ne[0], rope.heads, rope.head_dim, rope.rope_half, scale);
}

ggml_tensor* add_vision_mlp_block(ggml_context* ctx, VisionWeights& weights, ggml_tensor* x, const VisionMlpWeights& w,
                                  const VisionMlpDims& d, float eps, bool exact_gelu, NewCopyFill fill) {
    ggml_tensor* ln_w = weights.cached(w.ln_w, d.ln_dim, 1, fill);
    ggml_tensor* ln_b = weights.cached(w.ln_b, d.ln_dim, 1, fill);
    ggml_tensor* fc1_w = weights.cached(w.fc1_w, d.fc1_ne0, d.fc1_ne1, fill);
    ggml_tensor* fc1_b = weights.cached(w.fc1_b, d.fc1_b_len, 1, fill);
    ggml_tensor* fc2_w = weights.cached(w.fc2_w, d.fc2_ne0, d.fc2_ne1, fill);
    ggml_tensor* fc2_b = weights.cached(w.fc2_b, d.fc2_b_len, 1, fill);
    // The inner width is passed on because the builder needs it to restore the matrix shape for a
    // single token.
    return build_vision_mlp_subgraph(ctx, x, ln_w, ln_b, eps, fc1_w, fc1_b, fc2_w, fc2_b, x->ne[1], x->ne[0],
                                     d.fc1_ne1, exact_gelu);
}

}  // namespace vxg
