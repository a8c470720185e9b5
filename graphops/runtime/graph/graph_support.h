#pragma once
// Whether the active rank's backend can run a whole graph, asked before it is allocated.

#include <cstdint>
#include <initializer_list>

#include "ggml.h"

namespace vxg {

// Every node passes backend_supports_op on the active rank.
bool graph_nodes_supported(ggml_cgraph* graph);

// Whether tensors of these byte sizes could ever be allocated on the active rank: each
// within the largest buffer its buffer type makes, all together within the device's
// memory. Asked before a graph is built from caller counts that no byte count bounds,
// so that an impossible size is refused instead of attempted.
bool device_can_hold(std::initializer_list<uint64_t> tensor_bytes);

}  // namespace vxg
