/*
 * Keeps built graphs between calls in slots identified by a key, a list of pointers and the
 * sequence count. find looks a slot up, g4_batched_slot_matches tells whether its graph still has
 * the right shapes, and claim empties a slot for a new graph. Two separate pools exist, each with
 * its own reset entry point.
 */
#include "runners/gemma4/gemma4_batched_pool.h"

#include "graphops/gemma4_batched.h"
#include "runners/shared/keyed_slot_pool.h"

namespace vxg_gemma4 {

// Never deleted, so no destructor releases backend buffers during process exit; reset frees what
// the slots hold.
G4BatchedDecodeCachePool& g_g4_batched_pool = *new G4BatchedDecodeCachePool;
G4BatchedDecodeCachePool& g_g4_moe_batched_pool = *new G4BatchedDecodeCachePool;

void G4BatchedDecodeCache::reset() {
    // The graph and input pointers below refer to tensors of ctx, so they are cleared along with
    // it.
    vxg::release_kept_graph(buffer, ctx, owned, pins);
    in_use = false;
    graph = nullptr;
    inp = pos = logits = tok = ple_in = nullptr;
    ple_dim = 0;
    token_mode = false;
    rows.clear();
    masks.clear();
    windows.clear();
    capacities.clear();
    key = nullptr;
    key_list.clear();
    n_layers = n_embd = n_seqs = n_vocab = 0;
    values = G4BatchedValues{};
}

// Windows set the shapes of masks and cache views, so growth from 256 to 512 rows rules out a
// replay. The sequence count is not compared here, as has_key already did.
bool g4_batched_slot_matches(const G4BatchedDecodeCache& s, const G4BatchedSignature& sig) {
    return s.graph && s.n_layers == sig.n_layers && s.n_embd == sig.n_embd && s.n_vocab == sig.n_vocab &&
           s.ple_dim == sig.ple_dim && s.token_mode == sig.token_mode && s.windows == sig.windows &&
           s.capacities == sig.capacities;
}

namespace {
bool has_key(const G4BatchedDecodeCache& s, const void* key, const std::vector<const void*>& list, int n_seqs) {
    return s.in_use && s.key == key && s.n_seqs == n_seqs && s.key_list == list;
}
}  // namespace

G4BatchedDecodeCache* G4BatchedDecodeCachePool::find(const void* key, const std::vector<const void*>& key_list,
                                                     int n_seqs) {
    for (size_t i = 0; i < slots.size(); ++i)
        if (has_key(slots[i], key, key_list, n_seqs)) {
            // A hit gets the newest stamp, marking the slot as most recently used.
            stamps[i] = ++counter;
            return &slots[i];
        }
    return nullptr;
}

G4BatchedDecodeCache& G4BatchedDecodeCachePool::claim(const void* key, const std::vector<const void*>& key_list,
                                                      int n_seqs) {
    const size_t pick = vxg::pick_keyed_slot(
        slots, stamps, [&](const G4BatchedDecodeCache& s) { return has_key(s, key, key_list, n_seqs); });
    // This also clears key and in_use, so find cannot return the slot until the caller fills them
    // in.
    slots[pick].reset();
    stamps[pick] = ++counter;
    return slots[pick];
}

void G4BatchedDecodeCachePool::reset_all() {
    for (G4BatchedDecodeCache& s : slots) s.reset();
}

}  // namespace vxg_gemma4

extern "C" void VXGgml_Gemma4ResetBatchedDecodeCache(void) { vxg_gemma4::g_g4_batched_pool.reset_all(); }

extern "C" void VXGgml_Gemma4ResetMoEBatchedDecodeCache(void) { vxg_gemma4::g_g4_moe_batched_pool.reset_all(); }
