#pragma once
// The kept single-token graphs of the Gemma 4 mixture-of-experts model decode on the
// backend types that replay them: eight slots per rank, keyed by the first record's
// attention norm and key cache, with the host segments each graph runs between its parts.

#include <array>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runners/gemma4/gemma4_decode_graph.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg_gemma4 {

struct G4MoEDecodeCache {
    bool in_use = false;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *x = nullptr, *out = nullptr, *pos = nullptr;
    std::vector<ggml_tensor*> widx, mask;
    std::vector<int32_t> len;  // the window signature
    const void* key_weight = nullptr;
    const void* key_cache = nullptr;
    int n_layers = 0, n_embd = 0;
    bool head_in_graph = false;
    int out_count = 0;
    vxg::TpRankPlan plan;
    std::vector<vxg::HostMoeSegment> segments;
    std::vector<int> ends;
    // The token's values fed to the graph: read after the call returns in plan mode.
    G4TokenValues values;
    vxg::CachePins pins;
    std::vector<vxg::BufferHandle> owned;

    void reset();
};

struct G4MoEDecodeSignature {
    int n_layers, n_embd;
    const std::vector<int32_t>* len;
    bool head_in_graph;
    int out_count;
};

struct G4MoEDecodeCachePool {
    static constexpr int kSlots = 8;
    std::array<G4MoEDecodeCache, kSlots> slots;
    std::array<uint64_t, kSlots> stamps{};
    uint64_t counter = 0;

    // The first in-use slot with the key, stamped as just used; null when none.
    G4MoEDecodeCache* candidate(const void* key_weight, const void* key_cache);
    // A slot for a new build: the key's own, else a free one, else the oldest; reset and stamped.
    G4MoEDecodeCache& claim(const void* key_weight, const void* key_cache);
};

bool g4moe_slot_matches(const G4MoEDecodeCache& s, const G4MoEDecodeSignature& sig);

// One pool per rank; never destroyed (slots may hold device buffers past the backend's end).
extern G4MoEDecodeCachePool* const g_g4moe_pools;

}  // namespace vxg_gemma4
