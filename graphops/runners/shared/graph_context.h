#pragma once
// The metadata a runner's no-alloc context needs for the graph it builds: the graph
// object and one tensor per node and per leaf. Layer, sequence, tile and capture counts
// grow a graph past a fixed context; sized from the graph, the context holds it.

#include <cstdint>

namespace vxg {

// Bytes of a no-alloc context for a graph of up to nodes nodes, and at least floor; 0
// when no such context can be made (more nodes than a ggml graph counts, or more
// metadata than any call may ask for).
uint64_t graph_context_bytes(uint64_t nodes, uint64_t floor);
// The same for a graph that counts its tensors apart from its nodes.
uint64_t graph_context_bytes(uint64_t nodes, uint64_t tensors, uint64_t floor);

}  // namespace vxg
