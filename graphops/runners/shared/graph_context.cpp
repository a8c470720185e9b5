#include "runners/shared/graph_context.h"

#include <algorithm>
#include <climits>

#include "ggml.h"

namespace vxg {

namespace {

// A graph counts its nodes in an int; 16 GiB of metadata is far past any model's graph.
constexpr uint64_t kMaxNodes = INT_MAX;
constexpr uint64_t kMaxBytes = uint64_t(16) << 30;

}  // namespace

uint64_t graph_context_bytes(uint64_t nodes, uint64_t floor) { return graph_context_bytes(nodes, 2 * nodes, floor); }

uint64_t graph_context_bytes(uint64_t nodes, uint64_t tensors, uint64_t floor) {
    if (nodes > kMaxNodes || tensors > 2 * kMaxNodes) return 0;
    const uint64_t bytes = tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(size_t(nodes), false);
    return bytes > kMaxBytes ? 0 : std::max(bytes, floor);
}

}  // namespace vxg
