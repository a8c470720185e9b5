#pragma once
// Replacement in the small per-rank pools of kept decode graphs.

#include <array>
#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/handles.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg {

// The slot a new build goes into: the first in use with the key (its stale graph is
// replaced), else the first free one, else the one with the smallest stamp (the lowest
// index on ties). Slots have an in_use flag.
template <class Slot, size_t N, class Stamp, class HasKey>
size_t pick_keyed_slot(const std::array<Slot, N>& slots, const std::array<Stamp, N>& stamps, HasKey has_key) {
    for (size_t i = 0; i < N; ++i)
        if (slots[i].in_use && has_key(slots[i])) return i;
    for (size_t i = 0; i < N; ++i)
        if (!slots[i].in_use) return i;
    size_t pick = 0;
    for (size_t i = 1; i < N; ++i)
        if (stamps[i] < stamps[pick]) pick = i;
    return pick;
}

// Frees what a slot's kept graph owns: the buffer before the context its tensors live
// in, then its own wraps of caller memory and the cached buffers it pinned.
inline void release_kept_graph(ggml_backend_buffer_t& buffer, ggml_context*& ctx, std::vector<BufferHandle>& owned,
                               CachePins& pins) {
    if (buffer) ggml_backend_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    owned.clear();
    pins.release();
}

// What a plan-mode build hands to its slot's plan: the graph, the products summed across
// ranks, the nodes after which each sum runs, and the host expert layers between them.
struct KeptPlanCut {
    ggml_cgraph* graph = nullptr;
    const std::vector<ggml_tensor*>& boundary;
    const std::vector<ggml_tensor*>& cuts;
    const std::vector<HostMoeSegment>* host_segments = nullptr;
};

// Moves what a built graph owns into its slot (the graph buffer, the cached buffers it
// pinned, the call's own wraps of caller memory) and, with a cut, cuts the graph into the
// slot's plan. False when the cut fails; the slot is then reset.
template <class Slot>
bool keep_graph_in_slot(Slot& slot, BufferHandle& buffer, CachePinScope& pins, std::vector<BufferHandle>& owned,
                        const KeptPlanCut* cut) {
    slot.buffer = buffer.release();
    slot.pins = pins.take();
    slot.owned = std::move(owned);
    if (!cut) return true;
    slot.plan.reset();
    slot.plan.graph = cut->graph;
    slot.plan.boundary = cut->boundary;
    if (cut->host_segments) slot.plan.host_moe_segments = *cut->host_segments;
    if (tp_plan_segments(slot.plan, cut->cuts)) return true;
    slot.reset();
    return false;
}

}  // namespace vxg
