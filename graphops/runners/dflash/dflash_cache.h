#pragma once
// The kept DFlash graphs of the backend types that replay them: per rank, one pool of
// eight inject graphs and one of eight draft-block graphs, each keyed by two host
// addresses and a row count.

#include <array>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/cache_pins.h"

namespace vxg_dflash {

struct DfCache {
    bool in_use = false;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    // inject: features, positions, slots; draft: tokens, positions, mask, then outputs.
    std::array<ggml_tensor*, 9> tensors{};
    const void* key_a = nullptr;
    const void* key_b = nullptr;
    int32_t key_n = 0;
    int32_t n_block = 0;
    // The sizes a replay feeds and reads must be the ones the graph was built for.
    std::vector<int64_t> shape;
    // The cached device buffers the graph is bound to stay while the slot holds it.
    vxg::CachePins pins;
    std::vector<vxg::BufferHandle> owned;

    void reset();
};

struct DfCachePool {
    static constexpr int kSlots = 8;
    std::array<DfCache, kSlots> slots;
    std::array<uint64_t, kSlots> stamps{};
    uint64_t counter = 0;

    // The first in-use slot with the key, stamped as just used; null when none.
    DfCache* find(const void* a, const void* b, int n);
    // A slot for a new build: the key's own, else a free one, else the oldest stamp (the
    // lowest index on ties); reset and stamped.
    DfCache& claim(const void* a, const void* b, int n);
    // Every slot emptied; stamps and counter stay.
    void reset_all();
};

// One pool per rank each; never destroyed (slots may hold device buffers past the
// backend's end).
extern DfCachePool* const g_df_inject_pools;
extern DfCachePool* const g_df_draft_pools;

// Builds and replays so far, for tests.
struct DfCounts {
    uint64_t inject_builds = 0, inject_replays = 0, draft_builds = 0, draft_replays = 0;
};
extern DfCounts g_df_counts;

// Whether the process backend type keeps DFlash graphs.
bool df_keeps_graphs();

}  // namespace vxg_dflash
