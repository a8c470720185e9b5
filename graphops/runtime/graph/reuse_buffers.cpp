/*
 * Serves the compute tensors of successive graphs from one buffer per rank, kept between calls and
 * replaced when too small. alloc_ctx_tensors_reuse locks the active rank's slot, then either
 * passes grow_slot as a provider to the attention allocator (Metal with a graph) or grows the slot
 * itself and places the tensors in order. In-order placement starts again at the beginning of the
 * buffer, so a later graph may overwrite an earlier one's results.
 */
#include "runtime/graph/reuse_buffers.h"

#include "ggml-alloc.h"
#include "runtime/attention/attention_alloc.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/vram_log.h"

namespace vxg {

ReuseComputeSlot g_reuse_compute_slots[kMaxRanks];

namespace {

// An out-of-range rank falls back to slot 0, which keeps the array index in bounds.
int32_t active_rank_index() {
    const int32_t r = g_active_rank;
    return r >= 0 && r < kMaxRanks ? r : 0;
}

// The grow step; the caller holds the slot's mutex. Returns the slot's buffer when it
// now holds at least n bytes.
ggml_backend_buffer_t grow_slot(ReuseComputeSlot& slot, int32_t rank, ggml_backend_buffer_type_t buft, uint64_t n) {
    const uint64_t max = ggml_backend_buft_get_max_size(buft);
    if (n > max) return nullptr;
    if (slot.buffer && slot.capacity >= n) return slot.buffer;
    // Rounds up to whole grow steps so that slightly larger requests still fit later. If the step
    // were 100, a request for 250 would get 300.
    uint64_t c = (n + kReuseGrowStep - 1) / kReuseGrowStep * kReuseGrowStep;
    // When rounding wraps or passes the backend's limit, the limit itself is used; n was already
    // found to be within it.
    if (c < n || c > max) c = max;
    if (c < n) c = n;
    if (slot.buffer) {
        // Work still running may use the old buffer, so it is waited for first. Freeing before
        // allocating also avoids holding both buffers at once; if the allocation fails, the slot
        // stays empty with capacity 0.
        settle_before_free(rank, slot.backend);
        ggml_backend_buffer_free(slot.buffer);
        slot.buffer = nullptr;
        slot.capacity = 0;
    }
    slot.buffer = ggml_backend_buft_alloc_buffer(buft, c);
    if (!slot.buffer) return nullptr;
    ggml_backend_buffer_set_usage(slot.buffer, GGML_BACKEND_BUFFER_USAGE_COMPUTE);
    slot.capacity = c;
    if (vram_log_enabled()) vram_log("reuse-compute-buf(grew)", static_cast<int64_t>(c));
    return slot.buffer;
}

// Relies on a view's source coming earlier in the context, because a view takes no space and is
// set up from a source that already has its buffer and data.
bool place_in_order(ggml_context* ctx, ggml_backend_buffer_t buffer) {
    ggml_tallocr talloc = ggml_tallocr_new(buffer);
    const size_t size = ggml_backend_buffer_get_size(buffer);
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (!t->view_src && !t->data) {
            const size_t need = GGML_PAD(ggml_backend_buffer_get_alloc_size(buffer, t), talloc.alignment);
            // Comparing the offset first keeps the subtraction from wrapping below zero.
            if (talloc.offset > size || need > size - talloc.offset) return false;
            if (ggml_tallocr_alloc(&talloc, t) != GGML_STATUS_SUCCESS) return false;
        } else if (t->view_src && !t->buffer) {
            if (!t->view_src->buffer || !t->view_src->data) return false;
            if (ggml_backend_view_init(t) != GGML_STATUS_SUCCESS) return false;
        }
    }
    return true;
}

}  // namespace

void settle_before_free(int32_t rank, ggml_backend_t buffer_backend) {
    if (rank < 0 || rank >= kMaxRanks || !buffer_backend) return;
    // A backend that is no longer the rank's may already be freed; nothing of it can run.
    if (g_device_states[rank].backend != buffer_backend) return;
    synchronize_checked(buffer_backend);
}

bool alloc_ctx_tensors_reuse(ggml_context* ctx, ggml_cgraph* graph) {
    ggml_backend_t backend = active_backend();
    if (!ctx || !backend) return false;
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    if (!buft) return false;
    const bool by_liveness = graph && g_backend_type.load() == kBackendMetal;
    uint64_t required = 0;
    if (!by_liveness) {
        required = ggml_backend_alloc_ctx_tensors_from_buft_size(ctx, buft);
        if (required == 0) return true;
        if (required > ggml_backend_buft_get_max_size(buft)) return false;
    }
    const int32_t rank = active_rank_index();
    ReuseComputeSlot& slot = g_reuse_compute_slots[rank];
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.backend != backend) {
        // Made for a backend that is gone (shutdown, new tensor-parallel set-up): abandoned.
        slot.buffer = nullptr;
        slot.capacity = 0;
        slot.backend = backend;
    }
    if (by_liveness) {
        // Captures locals by reference, so it is valid during this call only, while the slot's
        // lock that grow_slot requires is held.
        const BufferProvider provider = [&](uint64_t n) { return grow_slot(slot, rank, buft, n); };
        return alloc_ctx_tensors_with_attention_reuse(ctx, graph, backend, provider) != nullptr;
    }
    ggml_backend_buffer_t buffer = grow_slot(slot, rank, buft, required);
    return buffer && place_in_order(ctx, buffer);
}

void free_reuse_compute_buffer() {
    for (int32_t i = 0; i < kMaxRanks; ++i) {
        ReuseComputeSlot& slot = g_reuse_compute_slots[i];
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.buffer) {
            settle_before_free(i, slot.backend);
            ggml_backend_buffer_free(slot.buffer);
        }
        slot.buffer = nullptr;
        slot.capacity = 0;
        slot.backend = nullptr;
    }
}

}  // namespace vxg
