#pragma once
// The routed-expert feed-forward layer over many tokens, on one of three routes.

#include "runtime/moe/moe_ffn_params.h"

namespace vxg {

// 1, or 0 with the last error set.
int moe_ffn_prefill_graph_impl(const MoEFFNGraphParams& p);

// Standalone layer with host-resident experts; exceptions reach the caller.
int moe_ffn_host_experts(const float* input, float* out, int n_tokens, int hidden, int expert_width, int n_expert,
                         int n_used, const int* expert_ids, const float* expert_weights, void* gate_data,
                         int gate_type, long long gate_ne0, long long gate_ne1, long long gate_bytes, void* up_data,
                         int up_type, long long up_ne0, long long up_ne1, long long up_bytes, void* down_data,
                         int down_type, long long down_ne0, long long down_ne1, long long down_bytes,
                         const float* gate_bias, const float* up_bias, const float* down_bias, int activation,
                         float alpha, float limit, bool allow_device_stream);

}  // namespace vxg
