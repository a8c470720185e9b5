#pragma once
// The routed-expert graph computed on the calling rank's backend: weights from the
// device-copy cache, or, for host-resident experts, streamed per call (used experts only).

#include "ggml.h"
#include "runtime/moe_ffn_graph.h"
#include "runtime/moe_ffn_params.h"

namespace vxg {

// ctx holds the graph with no tensor allocated yet. 1, or 0 with the last error set.
int moe_ffn_execute_on_device(ggml_context* ctx, ggml_cgraph* graph, const MoEFFNGraphParams& p,
                              const MoECpuGraphBinding& b, bool streaming);

}  // namespace vxg
