#pragma once
// The kept graphs of the batched Gemma 4 decodes: one process-wide pool of four slots
// per entry point, keyed by the model's first norm weight and the sequences' caches.
// The pools take no lock: calls of one entry point (and its reset) must not overlap.

#include <array>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/handles.h"
#include "runtime/memory/cache_pins.h"

namespace vxg_gemma4 {

// The per-call values a kept graph's inputs are written from; they must outlive the
// writes that read them.
struct G4BatchedValues {
    std::vector<int32_t> positions, tokens;
    std::vector<int64_t> rows;
    std::vector<std::vector<uint16_t>> masks;
};

struct G4BatchedDecodeCache {
    bool in_use = false;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *inp = nullptr, *pos = nullptr, *logits = nullptr, *tok = nullptr, *ple_in = nullptr;
    int ple_dim = 0;  // 0 without per-layer inputs
    bool token_mode = false;
    // [L x S]: null on sharing layers.
    std::vector<ggml_tensor*> rows, masks;
    std::vector<int32_t> windows, capacities;
    const void* key = nullptr;
    std::vector<const void*> key_list;
    int n_layers = 0, n_embd = 0, n_seqs = 0, n_vocab = 0;
    G4BatchedValues values;
    // Cached device buffers the graph is bound to, and its own wraps of caller memory.
    vxg::CachePins pins;
    std::vector<vxg::BufferHandle> owned;

    void reset();
};

// What a kept graph must equal to be replayed besides its key.
struct G4BatchedSignature {
    int n_layers, n_embd, n_vocab, ple_dim;
    bool token_mode;
    const std::vector<int32_t>& windows;
    const std::vector<int32_t>& capacities;
};

bool g4_batched_slot_matches(const G4BatchedDecodeCache& s, const G4BatchedSignature& sig);

struct G4BatchedDecodeCachePool {
    static constexpr int kSlots = 4;
    std::array<G4BatchedDecodeCache, kSlots> slots;
    std::array<uint64_t, kSlots> stamps{};
    uint64_t counter = 0;

    // The first in-use slot with the key, stamped as just used; null when none.
    G4BatchedDecodeCache* find(const void* key, const std::vector<const void*>& key_list, int n_seqs);
    // A cleared slot: the key's own, else the first free one, else the least recently
    // stamped (the lowest index on ties); stamped.
    G4BatchedDecodeCache& claim(const void* key, const std::vector<const void*>& key_list, int n_seqs);
    // Resets every slot; stamps and counter stay.
    void reset_all();
};

// Dense and mixture-of-experts pools; never destroyed (slots may hold device buffers
// past the backend's end).
extern G4BatchedDecodeCachePool& g_g4_batched_pool;
extern G4BatchedDecodeCachePool& g_g4_moe_batched_pool;

}  // namespace vxg_gemma4
