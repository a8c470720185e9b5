#pragma once
// Entry bookkeeping of the active rank's host-buffer and preload maps. Every entry
// leaves through these, so the byte counters, the offload LRU and buffer ownership stay
// in step: device_copy_resident_bytes is the sum of buffer_bytes of copies in
// host_buffers, offloadable_resident_bytes the sum of buffer_bytes of wraps in the LRU.

#include <cstdint>

#include "runtime/core/runtime_state.h"

namespace vxg {

using HostBufferMap = std::unordered_map<const void*, CachedHostBuffer>;

constexpr int32_t kCachedWrap = 0;
constexpr int32_t kCachedCopy = 1;

// The calling thread's rank index, as active_state() resolves it.
int active_rank_index();

// counter -= n, floored at 0.
void floor_sub(int64_t& counter, uint64_t n);

// Cache mutex held: erases the entry, leaving the LRU, lowering the copy count and
// releasing its buffer.
void drop_host_buffer_locked(HostBufferMap::iterator it);
// Cache mutex held: host's entry becomes e (an older one is dropped first); a copy
// raises the copy count.
void store_host_buffer_locked(const void* host, const CachedHostBuffer& e);
// Preload mutex held: erases the entry and releases its buffer.
void drop_preloaded_locked(HostBufferMap::iterator it);

enum class CacheClearMode {
    kKeepOffloadRegistrations,  // the offloadable set and its budget stay
    kEverything,
};

// Frees every preloaded copy and every cached buffer of the active rank, empties the
// LRU and zeroes the resident counters and the device-copy budget.
void clear_active_rank_caches(CacheClearMode mode);

}  // namespace vxg
