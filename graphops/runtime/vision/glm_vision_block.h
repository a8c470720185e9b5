#pragma once
// One block of the GLM image encoder: RMS-norm attention with per-head normalised Q and
// K, then a gated SiLU MLP with optional clamps.

#include <cstdint>

#include "ggml.h"
#include "runtime/vision/vision_call.h"
#include "runtime/vision/vision_weights.h"

namespace vxg {

// One block's host weights.
struct GlmVisionWeights {
    const float* norm1_w;
    const float* qkv_w;
    const float* qkv_b;
    const float* q_norm_w;
    const float* k_norm_w;
    const float* proj_w;
    const float* proj_b;
    const float* norm2_w;
    const float* gate_w;
    const float* gate_b;
    const float* up_w;
    const float* up_b;
    const float* down_w;
    const float* down_b;
};

struct GlmVisionDims {
    int norm_dim;
    int qkv_ne0;
    int qkv_ne1;
    uint64_t qkv_bytes;
    int proj_ne0;
    int proj_ne1;
    uint64_t proj_bytes;
    int mlp_dim;
    int ffn_dim;
    uint64_t gate_up_bytes;
    uint64_t down_bytes;
};

void check_glm_vision_dims(VisionShapeCheck& check, const GlmVisionDims& d, int64_t cols);

// Binds one block's weights (new device copies queued with the uploads) and returns its
// output for x (cols, rows).
ggml_tensor* add_glm_vision_block(ggml_context* ctx, VisionWeights& weights, ggml_tensor* x, const GlmVisionWeights& w,
                                  const GlmVisionDims& d, const VisionRope& rope, ggml_tensor* cos, ggml_tensor* sin,
                                  float eps, float scale, float clamp_limit);

}  // namespace vxg
