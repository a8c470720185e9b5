#pragma once
// The routed-expert graph computed on the calling rank's backend: weights from the
// device-copy cache, or, for host-resident experts, streamed per call (used experts only).

#include "ggml.h"
#include "runtime/graph/held_graph_resources.h"
#include "runtime/moe/moe_ffn_graph.h"
#include "runtime/moe/moe_ffn_params.h"

namespace vxg {

// res.pooled holds the graph with no tensor allocated yet; a download left in flight
// keeps res (and the buffer of its own the graph may get) until the backend is
// synchronised. 1, or 0 with the last error set.
int moe_ffn_execute_on_device(GraphResources& res, ggml_cgraph* graph, const MoEFFNGraphParams& p,
                              const MoECpuGraphBinding& b, bool streaming);

}  // namespace vxg
