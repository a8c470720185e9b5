#pragma once
// Two-dimensional rotary positions of image patches: the column position rotates the
// first half of each head's channels, the row position the second half (NEOX pairing
// within each half).

#include "ggml.h"

namespace vxg {

// t is (head_dim, heads, rows) with head_dim a multiple of 4; pos_x and pos_y are I32
// (rows). Returns the rotation by the row position, whose source is the rotation by
// the column position; the caller checks that the backend supports it.
ggml_tensor* vision_rope_2d(ggml_context* ctx, ggml_tensor* t, ggml_tensor* pos_x, ggml_tensor* pos_y, float theta);

}  // namespace vxg
