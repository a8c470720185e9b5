#pragma once
// Lets the Metal backend reorder a graph for concurrency. The backend names tensors it
// reads later in fused kernels; they are kept allocated until that node has run.

#include <cstdint>

#include "ggml-backend.h"

namespace vxg {

extern thread_local int32_t g_graph_reorder_suppress_depth;

// While a guard with suppress == true lives, this thread's graphs are not reordered.
class SuppressGraphReorder {
public:
    explicit SuppressGraphReorder(bool suppress);
    ~SuppressGraphReorder();
    SuppressGraphReorder(const SuppressGraphReorder&) = delete;
    SuppressGraphReorder& operator=(const SuppressGraphReorder&) = delete;

private:
    bool suppress_;
};

// Name of the marker nodes that carry allocation dependencies.
inline constexpr const char* kAllocDependencyMarker = "vxg.optimizer_allocation_dependency";
// Tensors per marker (ggml's source count).
constexpr int kTensorsPerMarker = 10;

void optimize_graph_for_metal(ggml_context* ctx, ggml_cgraph* graph);

}  // namespace vxg

// Runs the backend's graph optimisation and keeps the tensors it asks for alive: marker
// nodes after their node when ctx and graph have room, otherwise the tensors become
// graph outputs. Throws std::runtime_error on a malformed request of the backend.
void vxg_optimize_graph_with_alloc_dependencies(ggml_backend_t backend, ggml_context* ctx, ggml_cgraph* graph);
