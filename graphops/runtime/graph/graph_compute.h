#pragma once
// The graph runner of model code: a plain compute under the error-count check, or, with
// VX_GGML_NODE_PROFILE on, a node-by-node run that feeds the per-operation statistics.

#include "ggml-backend.h"

namespace vxg {

bool graph_node_profile_enabled();

ggml_status graph_compute_profiled(ggml_backend_t backend, ggml_cgraph* graph, const char* tag);

}  // namespace vxg
