#pragma once
// The parameter record of the routed-expert feed-forward graph, filled by the MoE entry
// points, the host-MoE segment step and the fused blocks.

#include <cstdint>

namespace vxg {

// All experts' matrices of one projection: [ne0, ne1, n_expert], expert index outermost.
struct MoEExpertMatrix {
    void* data = nullptr;
    int32_t type = 0;
    int64_t ne0 = 0;
    int64_t ne1 = 0;
    int64_t bytes = 0;
};

struct MoEFFNGraphParams {
    const float* input = nullptr;  // n_tokens x hidden, row-major
    int32_t n_tokens = 0;
    int32_t hidden = 0;
    int32_t expert_width = 0;
    int32_t n_expert = 0;
    int32_t n_used = 0;
    const int32_t* expert_ids = nullptr;    // n_tokens x n_used
    const float* expert_weights = nullptr;  // n_tokens x n_used
    MoEExpertMatrix gate;                   // ne1 = 2 x expert_width when gate and up are fused
    MoEExpertMatrix up;                     // null data when fused or ReLU-squared
    MoEExpertMatrix down;
    const float* gate_bias = nullptr;  // n_expert x gate ne1
    const float* up_bias = nullptr;    // n_expert x expert_width
    const float* down_bias = nullptr;  // n_expert x hidden
    int32_t activation = 0;            // 0 SwiGLU, 1 SwiGLU with alpha and limit, 2 GEGLU, 3 ReLU-squared
    float alpha = 0.0f;
    float limit = 0.0f;
    float* hidden_out = nullptr;       // standalone output (null = residual mode)
    float* residual_in_out = nullptr;  // residual stream, updated in place
    const float* post_norm_w = nullptr;
    float post_norm_eps = 0.0f;
    bool experts_on_host = false;
    bool device_stream_allowed = false;
};

}  // namespace vxg
