#pragma once
// Graph pieces that several fused blocks share. Each returns null when ggml gave no node.

#include <cstdint>

#include "ggml.h"
#include "runtime/ops/generic_entry.h"

namespace vxg {

// rms_norm(x) ⊙ g over each row's features.
ggml_tensor* rms_norm_scaled(ggml_context* ctx, ggml_tensor* x, float eps, ggml_tensor* g);

// W · x for a caller weight, through the Bonsai rotation registered for its host pointer.
ggml_tensor* weight_product(ggml_context* ctx, const BoundWeight& w, ggml_tensor* x);

// The down projection of act(gate) ⊙ up, gate and up the two halves of each row of the
// fused gate_up product with n: silu for SwiGLU, gelu for GEGLU. The result is the down
// product itself, which plan mode sums across ranks.
ggml_tensor* gated_ffn(ggml_context* ctx, const BoundWeight& gate_up, const BoundWeight& down, ggml_tensor* n,
                       int64_t half_dim, bool geglu);

}  // namespace vxg
