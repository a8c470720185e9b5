#pragma once
// Least-recently-used order of the active rank's offloadable wraps. All functions run
// with the rank's cache mutex held. Membership carries the accounting: an entry in the
// list counts the bytes its wrap spans (buffer_bytes) in offloadable_resident_bytes.

#include <cstdint>

namespace vxg {

void offloadable_lru_remove_locked(const void* host);
// Moves host to the front when present.
void offloadable_lru_touch_locked(const void* host);
// Removes host if present, then inserts it at the front (host must have an entry).
void offloadable_lru_insert_front_locked(const void* host);

// Drops the least recently used wrap that no graph pins (never `keep`) and hands its
// pages back to the system without discarding them. Returns its wrapped bytes, 0 when
// nothing could be evicted.
uint64_t offloadable_evict_one_locked(const void* keep = nullptr);
// Evicts while the resident bytes exceed a positive budget and evictions make progress.
void offloadable_evict_to_budget_locked(const void* keep = nullptr);

}  // namespace vxg
