/*
 * Keeps built decode graphs in slots for reuse. A caller asks candidate for a slot by key and
 * tests it with g4moe_slot_matches; if either fails, claim hands out an emptied slot for a new
 * build. The counter gives each use a higher stamp, which is what makes the oldest slot
 * recognisable.
 */
#include "runners/gemma4/gemma4_moe_decode_cache.h"

#include "graphops/gemma4_moe.h"
#include "runners/shared/keyed_slot_pool.h"

namespace vxg_gemma4 {

G4MoEDecodeCachePool* const g_g4moe_pools = new G4MoEDecodeCachePool[vxg::kMaxRanks];

void G4MoEDecodeCache::reset() {
    // The tensor pointers cleared below point into ctx, so they must not outlive this release.
    vxg::release_kept_graph(buffer, ctx, owned, pins);
    in_use = false;
    graph = nullptr;
    x = out = pos = nullptr;
    widx.clear();
    mask.clear();
    len.clear();
    key_weight = key_cache = nullptr;
    n_layers = n_embd = out_count = 0;
    head_in_graph = false;
    plan.reset();
    segments.clear();
    ends.clear();
    values = G4TokenValues{};
}

namespace {
bool has_key(const G4MoEDecodeCache& s, const void* w, const void* c) {
    // Testing in_use keeps an emptied slot, whose keys are null, from matching.
    return s.in_use && s.key_weight == w && s.key_cache == c;
}
}  // namespace

G4MoEDecodeCache* G4MoEDecodeCachePool::candidate(const void* key_weight, const void* key_cache) {
    for (int i = 0; i < kSlots; ++i)
        if (has_key(slots[size_t(i)], key_weight, key_cache)) {
            stamps[size_t(i)] = ++counter;
            return &slots[size_t(i)];
        }
    return nullptr;
}

G4MoEDecodeCache& G4MoEDecodeCachePool::claim(const void* key_weight, const void* key_cache) {
    const size_t pick = vxg::pick_keyed_slot(
        slots, stamps, [&](const G4MoEDecodeCache& s) { return has_key(s, key_weight, key_cache); });
    // The slot comes back with in_use false and no keys; candidate cannot find it until the caller
    // sets them.
    slots[pick].reset();
    stamps[pick] = ++counter;
    return slots[pick];
}

bool g4moe_slot_matches(const G4MoEDecodeCache& s, const G4MoEDecodeSignature& sig) {
    return s.graph && s.n_layers == sig.n_layers && s.n_embd == sig.n_embd && s.len == *sig.len &&
           s.head_in_graph == sig.head_in_graph && s.out_count == sig.out_count;
}

}  // namespace vxg_gemma4

extern "C" void VXGgml_Gemma4MoEResetDecodeCache(void) {
    for (int r = 0; r < vxg::kMaxRanks; ++r)
        for (auto& slot : vxg_gemma4::g_g4moe_pools[r].slots) slot.reset();
}
