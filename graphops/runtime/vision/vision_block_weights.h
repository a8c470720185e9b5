#pragma once
// The layer-norm attention and MLP blocks of the Qwen-style towers as caller arguments:
// their checks and their binding into a graph.

#include <cstdint>

#include "ggml.h"
#include "runtime/vision/vision_call.h"
#include "runtime/vision/vision_weights.h"

namespace vxg {

struct VisionAttnWeights {
    const float* ln_w;
    const float* ln_b;
    const float* qkv_w;
    const float* qkv_b;
    const float* out_w;
    const float* out_b;
};

struct VisionAttnDims {
    int ln_dim;
    int qkv_ne0;
    int qkv_ne1;
    uint64_t qkv_bytes;
    int qkv_b_len;
    int out_ne0;
    int out_ne1;
    uint64_t out_bytes;
    int out_b_len;
};

struct VisionMlpWeights {
    const float* ln_w;
    const float* ln_b;
    const float* fc1_w;
    const float* fc1_b;
    const float* fc2_w;
    const float* fc2_b;
};

struct VisionMlpDims {
    int ln_dim;
    int fc1_ne0;
    int fc1_ne1;
    uint64_t fc1_bytes;
    int fc1_b_len;
    int fc2_ne0;
    int fc2_ne1;
    uint64_t fc2_bytes;
    int fc2_b_len;
};

void check_vision_attn(VisionShapeCheck& check, const VisionAttnWeights& w, const VisionAttnDims& d, int64_t cols);
void check_vision_mlp(VisionShapeCheck& check, const VisionMlpWeights& w, const VisionMlpDims& d, int64_t cols);

// The rotary tables as (rope_half, rows) inputs, copied with the uploads.
struct VisionRopeTensors {
    ggml_tensor* cos;
    ggml_tensor* sin;
};
VisionRopeTensors add_vision_rope_tables(VisionWeights& weights, const VisionRope& rope, const char* message = nullptr);

// Binds the block's weights and returns the block's output for input x (cols, rows).
ggml_tensor* add_vision_attn_block(ggml_context* ctx, VisionWeights& weights, ggml_tensor* x,
                                   const VisionAttnWeights& w, const VisionAttnDims& d, const VisionRope& rope,
                                   const VisionRopeTensors& tables, float eps, float scale, NewCopyFill fill);
ggml_tensor* add_vision_mlp_block(ggml_context* ctx, VisionWeights& weights, ggml_tensor* x, const VisionMlpWeights& w,
                                  const VisionMlpDims& d, float eps, bool exact_gelu, NewCopyFill fill);

}  // namespace vxg
