/*
 * Places compute graphs in ggml allocators that stay with a rank between calls. Both public entry
 * points pass their own slot array to one routine, which locks the active rank's slot, drops an
 * allocator made for another backend, creates one where needed and lets alloc_graph_planned place
 * the graph against the layout remembered in the slot. A failed placement empties the slot, so the
 * next call starts with a new allocator.
 */
#include "runtime/graph/reuse_gallocr.h"

#include "runtime/core/backend.h"
#include "runtime/graph/reuse_buffers.h"
#include "runtime/core/vram_log.h"

namespace vxg {

ReuseGallocrSlot g_reuse_gallocr_slots[kMaxRanks];
ReuseGallocrSlot g_moe_stream_gallocr_slots[kMaxRanks];

namespace {
// The caller holds the slot's mutex. The layout goes with the allocator, because it describes that
// allocator's plan.
void free_slot_allocator(ReuseGallocrSlot& slot, int32_t rank) {
    if (slot.gallocr) {
        settle_before_free(rank, slot.backend);
        ggml_gallocr_free(slot.gallocr);
    }
    slot.gallocr = nullptr;
    slot.layout = {};
}
}  // namespace

bool alloc_graph_in_gallocr_slot(ggml_cgraph* graph, ReuseGallocrSlot* slots, const char* label) {
    ggml_backend_t backend = active_backend();
    if (!graph || !slots || !backend) return false;
    // An active rank outside 0..kMaxRanks-1 uses slot 0.
    const int32_t rank = g_active_rank >= 0 && g_active_rank < kMaxRanks ? g_active_rank : 0;
    ReuseGallocrSlot& slot = slots[rank];
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.backend != backend) {
        slot.gallocr = nullptr;  // made for a backend that is gone: abandoned
        slot.layout = {};
        slot.backend = backend;
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    if (!slot.gallocr) {
        slot.gallocr = ggml_gallocr_new(buft);
        if (!slot.gallocr) return false;
    } else if (g_pending_gpu_work.load()) {
        // A larger graph makes the allocator replace its buffer, which a pending
        // download may still be reading.
        settle_before_free(rank, slot.backend);
    }
    if (!alloc_graph_planned(slot.gallocr, buft, slot.layout, graph)) {
        free_slot_allocator(slot, rank);
        return false;
    }
    if (vram_log_enabled()) {
        const uint64_t size = ggml_gallocr_get_buffer_size(slot.gallocr, 0);
        // Logs only when the size changes, so repeated graphs of a settled size stay silent.
        if (size != slot.last_logged_size) {
            slot.last_logged_size = size;
            vram_log(label, static_cast<int64_t>(size));
        }
    }
    return true;
}

bool alloc_graph_reuse_gallocr(ggml_cgraph* graph) {
    return alloc_graph_in_gallocr_slot(graph, g_reuse_gallocr_slots, "reuse-gallocr");
}

bool alloc_graph_moe_stream_gallocr(ggml_cgraph* graph) {
    return alloc_graph_in_gallocr_slot(graph, g_moe_stream_gallocr_slots, "moe-stream-gallocr");
}

void free_reuse_gallocr() {
    for (ReuseGallocrSlot* slots : {g_reuse_gallocr_slots, g_moe_stream_gallocr_slots}) {
        for (int32_t i = 0; i < kMaxRanks; ++i) {
            std::lock_guard<std::mutex> lock(slots[i].mutex);
            // Must come before the backend is cleared, since freeing first settles the work queued
            // on slot.backend.
            free_slot_allocator(slots[i], i);
            slots[i].backend = nullptr;
            slots[i].last_logged_size = 0;
        }
    }
}

}  // namespace vxg
