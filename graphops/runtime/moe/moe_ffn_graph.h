#pragma once
// The routed-expert feed-forward graph: caller checks, then one graph over expert-indexed
// products that every route (device, streamed, host CPU) computes unchanged.

#include <cstdint>

#include "ggml.h"
#include "runtime/moe/moe_ffn_params.h"

namespace vxg {

// The graph's tensors, handed to the route that places and computes them.
struct MoECpuGraphBinding {
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;  // the residual in residual mode
    ggml_tensor* post_norm = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;  // separate up only
    ggml_tensor* down = nullptr;
    ggml_tensor* ids = nullptr;
    ggml_tensor* routing = nullptr;
    ggml_tensor* gate_bias = nullptr;
    ggml_tensor* up_bias = nullptr;
    ggml_tensor* down_bias = nullptr;
    int64_t gate_ne1 = 0;
    uint64_t activation_bytes = 0;  // n_tokens x hidden x 4
    float* host_output = nullptr;   // residual_in_out in residual mode, else hidden_out
};

bool moe_ffn_residual_mode(const MoEFFNGraphParams& p);
// An up matrix of its own (given, and the activation is not ReLU-squared).
bool moe_ffn_separate_up(const MoEFFNGraphParams& p);

// The caller checks in order: the failure sentence, or null when the record is usable.
// Ids and byte sizes are checked here too, since they index memory in the kernels.
const char* moe_ffn_check_params(const MoEFFNGraphParams& p);

// The bytes of the no-alloc context the graph needs: the expert sum makes two nodes per
// used expert, so many used experts need more than the fixed 1024 nodes.
uint64_t moe_ffn_context_bytes(const MoEFFNGraphParams& p);

// Builds the graph in a no-alloc context; the failure sentence, or null.
const char* build_moe_ffn_graph(ggml_context* ctx, const MoEFFNGraphParams& p, MoECpuGraphBinding& binding,
                                ggml_cgraph*& graph);

// The sum over the n_used expert slices of z [hidden, n_used, n_tokens], left to right.
ggml_tensor* build_expert_aggregation(ggml_context* ctx, ggml_tensor* z, int64_t hidden, int64_t n_used,
                                      int64_t n_tokens);

}  // namespace vxg
