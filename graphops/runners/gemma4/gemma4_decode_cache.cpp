/*
 * Finds, claims and empties the slots that hold built decode graphs, one pool per rank. A call
 * looks up its key with candidate, tests the result with g4_slot_matches, and claims a slot to
 * build in when either fails. Lookups and claims both raise the pool's counter into the slot's
 * stamp, so the lowest stamp marks the slot unused longest.
 */
#include "runners/gemma4/gemma4_decode_cache.h"

#include "graphops/gemma4.h"
#include "runners/shared/keyed_slot_pool.h"

namespace vxg_gemma4 {

G4DecodeCachePool* const g_g4dc_pools = new G4DecodeCachePool[vxg::kMaxRanks];

void G4DecodeCache::reset() {
    // The tensor pointers cleared below point into the context released here, so none may be used
    // after this call.
    vxg::release_kept_graph(buffer, ctx, owned, pins);
    in_use = false;
    graph = nullptr;
    x = out = pos = ple_in = tok = nullptr;
    widx.clear();
    mask.clear();
    len.clear();
    key_weight = key_cache = nullptr;
    n_layers = n_embd = ple_dim = out_count = 0;
    token_path = head_in_graph = false;
    plan.reset();
    values = G4TokenValues{};
}

namespace {
bool has_key(const G4DecodeCache& s, const void* w, const void* c) {
    return s.in_use && s.key_weight == w && s.key_cache == c;
}
}  // namespace

G4DecodeCache* G4DecodeCachePool::candidate(const void* key_weight, const void* key_cache) {
    for (int i = 0; i < kSlots; ++i)
        if (has_key(slots[size_t(i)], key_weight, key_cache)) {
            stamps[size_t(i)] = ++counter;
            return &slots[size_t(i)];
        }
    return nullptr;
}

G4DecodeCache& G4DecodeCachePool::claim(const void* key_weight, const void* key_cache) {
    const size_t pick = vxg::pick_keyed_slot(
        slots, stamps, [&](const G4DecodeCache& s) { return has_key(s, key_weight, key_cache); });
    slots[pick].reset();
    stamps[pick] = ++counter;
    return slots[pick];
}

void G4DecodeCachePool::drop(const void* key_weight, const void* key_cache) {
    for (G4DecodeCache& s : slots)
        if (has_key(s, key_weight, key_cache)) s.reset();
}

// The key is not compared here; candidate has done that. The window lengths are compared by
// content, so {8, 256} does not serve a call with {8, 512}.
bool g4_slot_matches(const G4DecodeCache& s, const G4DecodeSignature& sig) {
    return s.graph && s.n_layers == sig.n_layers && s.n_embd == sig.n_embd && s.ple_dim == sig.ple_dim &&
           s.token_path == sig.token_path && s.len == *sig.len && s.head_in_graph == sig.head_in_graph &&
           s.out_count == sig.out_count;
}

}  // namespace vxg_gemma4

// Empties the slots of every rank, whether in use or not; stamps and counters keep their values.
extern "C" void VXGgml_Gemma4ResetDecodeCache(void) {
    for (int r = 0; r < vxg::kMaxRanks; ++r)
        for (auto& slot : vxg_gemma4::g_g4dc_pools[r].slots) slot.reset();
}
