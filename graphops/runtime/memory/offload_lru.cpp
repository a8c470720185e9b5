/*
 * Keeps a recency list of host pointers, with an index from each pointer to its list node, and
 * evicts from the back until a byte budget is met. List, index and running byte total live in the
 * active rank's DeviceState and have to change together. The list stores no sizes: insertion and
 * removal both look them up in host_buffers, so a host's entry there must exist at both moments.
 */
#include "runtime/memory/offload_lru.h"

#include "platform/sys_info.h"
#include "runtime/memory/cache_entries.h"
#include "runtime/memory/cache_pins.h"

namespace vxg {

void offloadable_lru_remove_locked(const void* host) {
    DeviceState& st = active_state();
    auto it = st.offloadable_lru_index.find(host);
    if (it == st.offloadable_lru_index.end()) return;
    st.offloadable_lru.erase(it->second);
    st.offloadable_lru_index.erase(it);
    // Bytes are subtracted only while the host's entry still exists, so take a host off the list
    // before erasing that entry.
    if (auto e = st.host_buffers.find(host); e != st.host_buffers.end())
        floor_sub(st.offloadable_resident_bytes, e->second.buffer_bytes);
}

void offloadable_lru_touch_locked(const void* host) {
    DeviceState& st = active_state();
    auto it = st.offloadable_lru_index.find(host);
    if (it == st.offloadable_lru_index.end()) return;
    // Splicing relinks the node in place, so the iterator held in the index stays valid.
    st.offloadable_lru.splice(st.offloadable_lru.begin(), st.offloadable_lru, it->second);
}

void offloadable_lru_insert_front_locked(const void* host) {
    DeviceState& st = active_state();
    // Removing first keeps a host that is inserted twice from being listed and counted twice.
    offloadable_lru_remove_locked(host);
    auto e = st.host_buffers.find(host);
    if (e == st.host_buffers.end()) return;
    st.offloadable_lru.push_front(host);
    st.offloadable_lru_index[host] = st.offloadable_lru.begin();
    st.offloadable_resident_bytes += static_cast<int64_t>(e->second.buffer_bytes);
}

uint64_t offloadable_evict_one_locked(const void* keep) {
    DeviceState& st = active_state();
    // Walks from the oldest end. A branch that removes something returns at once, because the loop
    // iterator may no longer be usable afterwards.
    for (auto it = st.offloadable_lru.rbegin(); it != st.offloadable_lru.rend(); ++it) {
        const void* p = *it;
        if (p == keep) continue;
        auto e = st.host_buffers.find(p);
        if (e == st.host_buffers.end()) {
            offloadable_lru_remove_locked(p);
            return 0;
        }
        if (cache_buffer_pinned(e->second.buffer)) continue;
        // Only the wrapped span: the caller's count may run past its memory.
        const uint64_t n = e->second.buffer_bytes;
        // The size was copied out beforehand because the entry must not be read after this call.
        drop_host_buffer_locked(e);
        if (n) platform::advise_pages_reclaimable(const_cast<void*>(p), n);
        return n;
    }
    return 0;
}

void offloadable_evict_to_budget_locked(const void* keep) {
    DeviceState& st = active_state();
    // A budget of zero or less means no limit.
    if (st.offloadable_budget < 1) return;
    // A zero return ends the loop, so the total can stay above budget when only pinned wraps or
    // `keep` remain.
    while (st.offloadable_resident_bytes > st.offloadable_budget && !st.offloadable_lru.empty() &&
           offloadable_evict_one_locked(keep) > 0) {
    }
}

}  // namespace vxg
