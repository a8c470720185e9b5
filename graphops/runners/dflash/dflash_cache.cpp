/*
 * Keeps built graphs for reuse, with one pool of keyed slots per rank for inject and one for
 * draft. find() looks a graph up by two pointers and a number; claim() empties a slot for a new
 * one.
 */
#include "runners/dflash/dflash_cache.h"

#include "graphops/dflash.h"
#include "runners/shared/keyed_slot_pool.h"

namespace vxg_dflash {

namespace {
// One array for both kinds: the first kMaxRanks pools are inject, the rest draft. It is not
// deleted, so no slot is torn down during static destruction at exit.
DfCachePool* const g_df_pools = new DfCachePool[2 * vxg::kMaxRanks];

bool has_key(const DfCache& s, const void* a, const void* b, int n) {
    return s.in_use && s.key_a == a && s.key_b == b && s.key_n == n;
}
}  // namespace

DfCachePool* const g_df_inject_pools = g_df_pools;
DfCachePool* const g_df_draft_pools = g_df_pools + vxg::kMaxRanks;
DfCounts g_df_counts;

void DfCache::reset() {
    vxg::release_kept_graph(buffer, ctx, owned, pins);
    in_use = false;
    graph = nullptr;
    tensors.fill(nullptr);
    key_a = key_b = nullptr;
    key_n = n_block = 0;
    shape.clear();
}

DfCache* DfCachePool::find(const void* a, const void* b, int n) {
    for (int i = 0; i < kSlots; ++i)
        if (has_key(slots[size_t(i)], a, b, n)) {
            stamps[size_t(i)] = ++counter;
            return &slots[size_t(i)];
        }
    return nullptr;
}

// The slot comes back with in_use false and no key, so find() misses it until the caller sets
// both.
DfCache& DfCachePool::claim(const void* a, const void* b, int n) {
    const size_t pick = vxg::pick_keyed_slot(slots, stamps, [&](const DfCache& s) { return has_key(s, a, b, n); });
    slots[pick].reset();
    stamps[pick] = ++counter;
    return slots[pick];
}

void DfCachePool::reset_all() {
    for (DfCache& s : slots) s.reset();
}

bool df_keeps_graphs() {
    const int type = vxg::g_backend_type.load();
    return type == vxg::kBackendMetal || type == vxg::kBackendCuda || type == vxg::kBackendVulkan;
}

}  // namespace vxg_dflash

extern "C" void VXGgml_DFlashResetCaches(void) {
    for (int r = 0; r < vxg::kMaxRanks; ++r) vxg_dflash::g_df_inject_pools[r].reset_all();
    for (int r = 0; r < vxg::kMaxRanks; ++r) vxg_dflash::g_df_draft_pools[r].reset_all();
}
