// Cutting a device graph around its host-computed expert layers, and writing their results.
#include <string>

#include "runtime/core/env_settings.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/core/last_error.h"

namespace vxg {

// The environment is read once, on the first call; later changes to the variable have no effect in
// this process.
bool host_moe_verify_enabled() {
    static const bool on = env_switch_default_off("VX_HOST_MOE_VERIFY");
    return on;
}

// Finds the tensor by pointer identity in a linear scan of the nodes. Null arguments, and leaves
// such as inputs and weights, give -1, because only computed tensors are in the node list.
int host_moe_graph_node_index(ggml_cgraph* graph, ggml_tensor* tensor) {
    if (!graph || !tensor) return -1;
    const int n = ggml_graph_n_nodes(graph);
    for (int i = 0; i < n; ++i)
        if (ggml_graph_node(graph, i) == tensor) return i;
    return -1;
}

// Each end is exclusive, one past the last of the three tensors the host step reads. With input,
// ids and weights at nodes 4, 7 and 10 the cut is 11. A last entry, the node count, covers the
// tail, so n segments give n + 1 ends. No segments is a success with empty ends.
bool host_moe_build_segment_ends(ggml_cgraph* graph, const std::vector<HostMoeSegment>& segments,
                                 std::vector<int>& ends, const char* tag) {
    ends.clear();
    if (segments.empty()) return true;
    const std::string prefix = tag ? tag : "";
    if (!graph) {
        set_last_error(prefix + ": host-MoE segmentation needs a built graph.");
        return false;
    }
    int previous = 0;
    for (const HostMoeSegment& s : segments) {
        const int a = host_moe_graph_node_index(graph, s.input);
        const int b = host_moe_graph_node_index(graph, s.ids);
        const int c = host_moe_graph_node_index(graph, s.weights);
        if (a < 0 || b < 0 || c < 0) {
            ends.clear();
            set_last_error(prefix + ": host-MoE boundary tensor missing from the graph.");
            return false;
        }
        int end = 1 + std::max(a, std::max(b, c));
        const int r = host_moe_graph_node_index(graph, s.reference);
        // The reference is optional: when absent, its index is -1 and the cut stays. When present,
        // the piece is stretched so that the reference is computed before it is compared.
        if (r >= 0 && r + 1 > end) end = r + 1;
        // Cuts must rise strictly, since each piece starts where the one before it ended.
        if (end <= previous) {
            ends.clear();
            set_last_error(prefix + ": host-MoE segments are not in graph order.");
            return false;
        }
        ends.push_back(end);
        previous = end;
    }
    ends.push_back(ggml_graph_n_nodes(graph));
    return true;
}

void host_moe_upload_segment(const HostMoeSegment& segment, const float* data) {
    const size_t bytes = static_cast<size_t>(segment.hidden) * static_cast<size_t>(segment.rows) * sizeof(float);
    ggml_backend_tensor_set(segment.output, data, 0, bytes);
}

void host_moe_zero_segment(const HostMoeSegment& segment) {
    thread_local std::vector<float> s_zeros;
    const size_t count = static_cast<size_t>(segment.hidden) * static_cast<size_t>(segment.rows);
    // The buffer only grows and is never written with anything but zeros, so a smaller segment can
    // use its front part.
    if (s_zeros.size() < count) s_zeros.resize(count, 0.0f);
    ggml_backend_tensor_set(segment.output, s_zeros.data(), 0, count * sizeof(float));
}

}  // namespace vxg
