#pragma once
// The routed-expert graph computed on the host CPU backend, directly over the caller's
// input, output and expert weights; only ids, routing weights and biases are copied.

#include "ggml.h"
#include "runtime/moe/moe_ffn_graph.h"
#include "runtime/moe/moe_ffn_params.h"

namespace vxg {

// ctx holds the graph with no tensor allocated yet. 1, or 0 with the last error set.
// Calls from several threads compute one after another.
int moe_ffn_execute_on_cpu(ggml_context* ctx, ggml_cgraph* graph, const MoEFFNGraphParams& p,
                           const MoECpuGraphBinding& b);

}  // namespace vxg
