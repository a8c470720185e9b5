/*
 * Rotates the first half of dimension 0 by pos_x and the second half by pos_y, with two chained
 * ropes.
 */
#include "runtime/vision/vision_rope_2d.h"

namespace vxg {

namespace {
ggml_tensor* rope_half(ggml_context* ctx, ggml_tensor* t, ggml_tensor* pos, int n_dims, float theta) {
    return ggml_rope_ext(ctx, t, pos, nullptr, n_dims, GGML_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}
}  // namespace

ggml_tensor* vision_rope_2d(ggml_context* ctx, ggml_tensor* t, ggml_tensor* pos_x, ggml_tensor* pos_y, float theta) {
    const int half = int(t->ne[0] / 2);
    ggml_tensor* x_rotated = rope_half(ctx, t, pos_x, half, theta);
    // With ne[0] = 16, half is 8: the offset moves the second rotation to dimensions 8 to 15,
    // leaving the x part alone.
    return ggml_rope_set_offset(rope_half(ctx, x_rotated, pos_y, half, theta), half);
}

}  // namespace vxg
