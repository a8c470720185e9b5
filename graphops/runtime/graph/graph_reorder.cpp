/*
 * Runs a backend's graph optimiser and turns the tensor lifetimes it asks for into something a
 * graph allocator respects. During the optimiser call a callback collects pairs of a tensor and
 * the node it must outlive. Once the call has returned the pairs are checked, then expressed as
 * marker nodes or, without room for those, as output flags. This has to happen before the graph is
 * allocated, because both act only through the allocator's decisions on when memory is free.
 */
#include "runtime/graph/graph_reorder.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ggml-backend-impl.h"
#include "ggml-impl.h"
#include "runtime/core/backend.h"
#include "runtime/core/env_settings.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

// A depth and not a flag, so that guards can nest: reordering resumes on this thread when the
// outermost suppressing guard ends.
thread_local int32_t g_graph_reorder_suppress_depth = 0;

SuppressGraphReorder::SuppressGraphReorder(bool suppress) : suppress_(suppress) {
    if (suppress_) ++g_graph_reorder_suppress_depth;
}

SuppressGraphReorder::~SuppressGraphReorder() {
    if (suppress_) --g_graph_reorder_suppress_depth;
}

namespace {

// The dependencies the backend reported, in the order it first named each node.
struct AllocDependencies {
    // The key is the node that must have run; the value lists the tensors to keep until then.
    std::unordered_map<ggml_tensor*, std::vector<ggml_tensor*>> by_node;
    std::vector<ggml_tensor*> node_order;
    bool null_requested = false;
};

// Called from inside the backend: errors are remembered and thrown once it has returned,
// so no exception unwinds through the backend's frames.
void add_alloc_dep(void* user_data, ggml_tensor* tensor, ggml_tensor* until) {
    auto& deps = *static_cast<AllocDependencies*>(user_data);
    if (!tensor || !until) {
        deps.null_requested = true;
        return;
    }
    auto [it, inserted] = deps.by_node.try_emplace(until);
    if (inserted) deps.node_order.push_back(until);
    std::vector<ggml_tensor*>& list = it->second;
    // A repeated pair is dropped, so it takes no source slot in a marker. The list keeps the order
    // of the requests.
    if (std::find(list.begin(), list.end(), tensor) == list.end()) list.push_back(tensor);
}

size_t markers_needed(const AllocDependencies& deps) {
    size_t needed = 0;
    // Rounds up for each node, since a marker serves one node only: 23 tensors give (23 + 9) / 10
    // = 3 markers.
    for (const auto& [node, list] : deps.by_node) needed += (list.size() + kTensorsPerMarker - 1) / kTensorsPerMarker;
    return needed;
}

bool has_room_for_markers(ggml_context* ctx, const ggml_cgraph* graph, size_t needed) {
    if (!ctx) return false;
    const size_t used = ggml_used_mem(ctx);
    const size_t size = ggml_get_mem_size(ctx);
    if (used > size) return false;
    // The first comparison keeps the difference from going negative, which the cast would turn
    // into a huge count.
    if (graph->size < graph->n_nodes || static_cast<size_t>(graph->size - graph->n_nodes) < needed) return false;
    return (size - used) / ggml_tensor_overhead() >= needed;
}

void insert_markers(ggml_context* ctx, ggml_cgraph* graph, const AllocDependencies& deps) {
    // Works from a copy, because the markers written into graph->nodes would overwrite nodes not
    // yet moved.
    std::vector<ggml_tensor*> nodes(graph->nodes, graph->nodes + graph->n_nodes);
    graph->n_nodes = 0;
    for (ggml_tensor* node : nodes) {
        graph->nodes[graph->n_nodes++] = node;
        auto it = deps.by_node.find(node);
        if (it == deps.by_node.end()) continue;
        const std::vector<ggml_tensor*>& list = it->second;
        for (size_t k = 0; k < list.size(); k += kTensorsPerMarker) {
            // A view needs no memory of its own. Its sources count as reads at this place in the
            // order, so the allocator cannot reuse their memory any earlier.
            ggml_tensor* marker = ggml_view_tensor(ctx, list[k]);
            for (size_t s = 0; s < static_cast<size_t>(kTensorsPerMarker); ++s)
                marker->src[s] = k + s < list.size() ? list[k + s] : nullptr;
            ggml_set_name(marker, kAllocDependencyMarker);
            graph->nodes[graph->n_nodes++] = marker;
        }
    }
}

// The allocator never frees an output. The whole view chain is flagged, because the memory belongs
// to the tensor at its end. This costs more memory than markers, as the tensors then stay until
// the graph ends.
void mark_kept_as_outputs(const AllocDependencies& deps) {
    for (const auto& [node, list] : deps.by_node)
        for (ggml_tensor* t : list)
            for (ggml_tensor* p = t; p; p = p->view_src) ggml_set_output(p);
}

bool graph_reorder_allowed_by_settings() {
    static const bool allowed = env_switch_default_on("VX_METAL_GRAPH_OPTIMIZE");
    return allowed;
}

}  // namespace

void optimize_graph_for_metal(ggml_context* ctx, ggml_cgraph* graph) {
    if (!graph_reorder_allowed_by_settings() || g_graph_reorder_suppress_depth > 0) return;
    if (g_backend_type.load() != kBackendMetal || !graph) return;
    ggml_backend_t backend = active_backend();
    if (!backend || !backend->iface.graph_optimize) return;
    vxg_optimize_graph_with_alloc_dependencies(backend, ctx, graph);
}

}  // namespace vxg

void vxg_optimize_graph_with_alloc_dependencies(ggml_backend_t backend, ggml_context* ctx, ggml_cgraph* graph) {
    using namespace vxg;
    if (!backend || !graph || !backend->iface.graph_optimize) return;
    AllocDependencies deps;
    ggml_backend_graph_optimize_params params = {add_alloc_dep, &deps};
    backend->iface.graph_optimize(backend, graph, &params);
    // Both checks come before any marker or flag is added; the order the optimiser gave the nodes
    // stays even when one throws.
    if (deps.null_requested) throw std::runtime_error("Backend optimizer requested a null allocation dependency");
    if (deps.by_node.empty()) return;
    std::unordered_set<const ggml_tensor*> in_graph(graph->nodes, graph->nodes + graph->n_nodes);
    // insert_markers looks up only nodes of the graph, so without this check such a request would
    // be dropped silently.
    for (ggml_tensor* node : deps.node_order)
        if (!in_graph.count(node))
            throw std::runtime_error("Backend optimizer requested a dependency on a node outside the graph");
    if (has_room_for_markers(ctx, graph, markers_needed(deps)))
        insert_markers(ctx, graph, deps);
    else
        mark_kept_as_outputs(deps);
}
