#pragma once
// Per-rank reusable compute buffers, so that repeated graphs do not allocate device
// memory on every call. Buffers grow in 64 MiB steps and never shrink; they are freed
// by free_reuse_compute_buffer (release and shutdown of the library).

#include <cstdint>
#include <mutex>

#include "ggml-backend.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

struct ReuseComputeSlot {
    std::mutex mutex;
    ggml_backend_buffer_t buffer = nullptr;
    uint64_t capacity = 0;
    ggml_backend_t backend = nullptr;
};

extern ReuseComputeSlot g_reuse_compute_slots[kMaxRanks];

constexpr uint64_t kReuseGrowStep = 64ull * 1024 * 1024;

// Places every tensor of ctx in the active rank's reusable buffer. With a graph on the
// Metal backend type, flash-attention outputs of successive layers share memory.
bool alloc_ctx_tensors_reuse(ggml_context* ctx, ggml_cgraph* graph);

// Frees the compute buffers of all sixteen ranks.
void free_reuse_compute_buffer();

// Waits until nothing queued on the rank's backend may still read a buffer of it that is
// about to be freed (an asynchronous download lands only at the next synchronise).
void settle_before_free(int32_t rank, ggml_backend_t buffer_backend);

}  // namespace vxg
