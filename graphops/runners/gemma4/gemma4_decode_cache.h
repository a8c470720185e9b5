#pragma once
// The kept single-token decode graphs of the backend types that replay them: eight slots
// per rank, keyed by the model's first norm weight and first key cache. A slot serves
// every position with the same window signature (256 positions at a time).

#include <array>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runners/gemma4/gemma4_decode_graph.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg_gemma4 {

struct G4DecodeCache {
    bool in_use = false;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *x = nullptr, *out = nullptr, *pos = nullptr, *ple_in = nullptr, *tok = nullptr;
    std::vector<ggml_tensor*> widx;  // null on sharing layers
    std::vector<ggml_tensor*> mask;  // a sharing layer's is its source's
    std::vector<int32_t> len;        // the window signature
    const void* key_weight = nullptr;
    const void* key_cache = nullptr;
    int n_layers = 0, n_embd = 0, ple_dim = 0;
    bool token_path = false, head_in_graph = false;
    int out_count = 0;
    vxg::TpRankPlan plan;
    // The token's values fed to the graph: read after the call returns in plan mode.
    G4TokenValues values;
    // The cached device buffers the graph is bound to stay while the slot holds it.
    vxg::CachePins pins;
    std::vector<vxg::BufferHandle> owned;

    void reset();
};

// What a kept graph must equal to serve a call besides its key.
struct G4DecodeSignature {
    int n_layers, n_embd, ple_dim;
    bool token_path;
    const std::vector<int32_t>* len;
    bool head_in_graph;
    int out_count;
};

struct G4DecodeCachePool {
    static constexpr int kSlots = 8;
    std::array<G4DecodeCache, kSlots> slots;
    std::array<uint64_t, kSlots> stamps{};
    uint64_t counter = 0;

    // The first in-use slot with the key, stamped as just used; null when none.
    G4DecodeCache* candidate(const void* key_weight, const void* key_cache);
    // A slot for a new build: the key's own, else a free one, else the oldest stamp (the
    // lowest index on ties); reset and stamped.
    G4DecodeCache& claim(const void* key_weight, const void* key_cache);
    // Resets every in-use slot with the key.
    void drop(const void* key_weight, const void* key_cache);
};

bool g4_slot_matches(const G4DecodeCache& s, const G4DecodeSignature& sig);

// One pool per rank; never destroyed (slots may hold device buffers past the backend's end).
extern G4DecodeCachePool* const g_g4dc_pools;

}  // namespace vxg_gemma4
