/*
 * Answers two questions before memory is committed: whether each graph node passes the backend's
 * op check, and whether a set of tensor sizes fits the active device.
 */
#include "runtime/graph/graph_support.h"

#include "runtime/core/backend.h"

namespace vxg {

bool graph_nodes_supported(ggml_cgraph* graph) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
        if (!backend_supports_op(ggml_graph_node(graph, i))) return false;
    return true;
}

bool device_can_hold(std::initializer_list<uint64_t> tensor_bytes) {
    ggml_backend_t backend = active_backend();
    ggml_backend_dev_t device = active_device();
    if (!backend || !device) return false;
    const uint64_t largest = ggml_backend_buft_get_max_size(ggml_backend_get_default_buffer_type(backend));
    size_t free_bytes = 0, total_bytes = 0;
    ggml_backend_dev_memory(device, &free_bytes, &total_bytes);
    uint64_t sum = 0;
    for (uint64_t n : tensor_bytes) {
        // Without the overflow check, a huge sum could wrap round to a small one and pass.
        if (n > largest || __builtin_add_overflow(sum, n, &sum)) return false;
    }
    // A reported total of zero sets no limit here.
    return total_bytes == 0 || sum <= total_bytes;
}

}  // namespace vxg
