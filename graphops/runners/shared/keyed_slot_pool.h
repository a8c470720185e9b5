#pragma once
// Replacement in the small per-rank pools of kept decode graphs.

#include <array>
#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/handles.h"
#include "runtime/memory/cache_pins.h"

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

}  // namespace vxg
