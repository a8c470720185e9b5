#pragma once
// What a ggml graph allocator's plan is made of, so that a kept allocator is asked to
// place a graph only where its plan fits. ggml keeps a plan for any graph of the same node
// and leaf counts whose nodes fit it; it places the leaves by index unchecked, and the
// places it gives the nodes were freed by the old graph's order of uses, not the new one's.
// Two graphs of one layout use their tensors alike, so one plan serves both.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vxg {

struct GraphAllocLayout {
    // The counts, then per leaf and node its operation, flags, whether the allocator places
    // it, and where its view source and sources are (a leaf, a node, or a tensor outside),
    // each source with whether the node could be computed in place over it.
    std::vector<int32_t> uses;
    // Bytes of each leaf the allocator places (0 for the others).
    std::vector<size_t> leaf_bytes;
};

GraphAllocLayout graph_alloc_layout(const ggml_cgraph* graph, ggml_backend_buffer_type_t buft);

// Whether a plan made for a graph of layout planned places one of layout now: the same
// uses, and no placed leaf larger (ggml checks the nodes' sizes itself).
bool plan_fits(const GraphAllocLayout& planned, const GraphAllocLayout& now);

// Places graph with galloc, whose plan was made for a graph of layout planned: one that the
// plan does not fit is planned afresh first. planned becomes the graph's layout on success.
bool alloc_graph_planned(ggml_gallocr_t galloc, ggml_backend_buffer_type_t buft, GraphAllocLayout& planned,
                         ggml_cgraph* graph);

}  // namespace vxg
