/*
 * Adds, replaces and removes entries in the active rank's buffer maps, keeping byte counters and
 * the offload LRU in step. Single entries go through the drop functions, while a full clear
 * releases the buffers in bulk and then zeroes the counters.
 */
#include "runtime/memory/cache_entries.h"

#include "runtime/memory/cache_pins.h"
#include "runtime/memory/offload_lru.h"

namespace vxg {

int active_rank_index() {
    const int32_t r = g_active_rank;
    // An index out of range falls back to rank 0, so it can be used without a further check.
    return r < 0 || r >= kMaxRanks ? 0 : r;
}

void floor_sub(int64_t& counter, uint64_t n) {
    // Compared as unsigned before subtracting: 100 minus 30 gives 70, 5 minus 8 gives 0, and a
    // negative counter also ends at 0.
    counter = n >= static_cast<uint64_t>(counter < 0 ? 0 : counter) ? 0 : counter - static_cast<int64_t>(n);
}

void drop_host_buffer_locked(HostBufferMap::iterator it) {
    DeviceState& st = active_state();
    // Uses the key stored in the entry, so the erase has to come last.
    offloadable_lru_remove_locked(it->first);
    if (it->second.kind == kCachedCopy) floor_sub(st.device_copy_resident_bytes, it->second.buffer_bytes);
    release_cache_buffer(active_rank_index(), it->second.buffer);
    st.host_buffers.erase(it);
}

void store_host_buffer_locked(const void* host, const CachedHostBuffer& e) {
    DeviceState& st = active_state();
    // Dropping the old entry first also takes back its bytes: replacing an 8192-byte copy with one
    // of 4096 moves the count by 8192 down and 4096 up.
    if (auto old = st.host_buffers.find(host); old != st.host_buffers.end()) drop_host_buffer_locked(old);
    st.host_buffers.emplace(host, e);
    if (e.kind == kCachedCopy) st.device_copy_resident_bytes += static_cast<int64_t>(e.buffer_bytes);
}

void drop_preloaded_locked(HostBufferMap::iterator it) {
    release_cache_buffer(active_rank_index(), it->second.buffer);
    active_state().preloaded.erase(it);
}

void clear_active_rank_caches(CacheClearMode mode) {
    DeviceState& st = active_state();
    const int rank = active_rank_index();
    {
        // The inner block lets go of the preload mutex before the cache mutex is taken, so the two
        // are not held together here.
        std::lock_guard<std::mutex> lock(st.preload_mutex);
        for (auto& [host, e] : st.preloaded) release_cache_buffer(rank, e.buffer);
        st.preloaded.clear();
    }
    std::lock_guard<std::mutex> lock(st.cache_mutex);
    for (auto& [host, e] : st.host_buffers) release_cache_buffer(rank, e.buffer);
    st.host_buffers.clear();
    st.offloadable_lru.clear();
    st.offloadable_lru_index.clear();
    st.offloadable_resident_bytes = 0;
    st.device_copy_resident_bytes = 0;
    st.device_copy_budget = 0;
    if (mode == CacheClearMode::kEverything) {
        st.offloadable.clear();
        st.offloadable_budget = 0;
    }
}

}  // namespace vxg
