#pragma once
// Per-rank reusable ggml graph allocators: one for general graphs and one for the
// expert-streaming graphs, each kept across calls so its buffer is reused.

#include <cstdint>
#include <mutex>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/graph_alloc_layout.h"

namespace vxg {

struct ReuseGallocrSlot {
    std::mutex mutex;
    ggml_gallocr_t gallocr = nullptr;
    ggml_backend_t backend = nullptr;
    uint64_t last_logged_size = 0;
    // The layout of the last graph placed: the allocator's plan fits it.
    GraphAllocLayout layout;
};

extern ReuseGallocrSlot g_reuse_gallocr_slots[kMaxRanks];
extern ReuseGallocrSlot g_moe_stream_gallocr_slots[kMaxRanks];

bool alloc_graph_in_gallocr_slot(ggml_cgraph* graph, ReuseGallocrSlot* slots, const char* label);
bool alloc_graph_reuse_gallocr(ggml_cgraph* graph);
bool alloc_graph_moe_stream_gallocr(ggml_cgraph* graph);

// Frees the allocators of both arrays on all sixteen ranks.
void free_reuse_gallocr();

}  // namespace vxg
