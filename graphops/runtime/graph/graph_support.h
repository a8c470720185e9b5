#pragma once
// Whether the active rank's backend can run a whole graph, asked before it is allocated.

#include "ggml.h"

namespace vxg {

// Every node passes backend_supports_op on the active rank.
bool graph_nodes_supported(ggml_cgraph* graph);

}  // namespace vxg
