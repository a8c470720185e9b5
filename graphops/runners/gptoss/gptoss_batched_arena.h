#pragma once
// The batched decode arenas of the backend types that keep graphs: per rank, four kept
// graphs whose key/value tensors hold the rows of a fixed number of sequence slots. A
// sequence keeps its slot across calls; its new rows reach the host buffers only when
// the slot is written back ("flushed"). Everything here runs with kv_mutex() held.

#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runners/gptoss/gptoss_batched_decode.h"
#include "runners/shared/host_tensor_binder.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/core/runtime_state.h"

namespace vxg_gptoss {

struct GobSlot {
    bool in_use = false;
    const void* key = nullptr;  // the sequence's first-layer key cache
    std::vector<void*> k_hosts, v_hosts;
    int32_t host_rows = 0;
    int64_t arena_rows = 0;   // leading positions current in the arena
    int64_t synced_rows = 0;  // leading positions current in the host buffers
    int64_t stamp = 0;
};

struct GobMask {
    int32_t sliding = 0;
    int32_t window = 0;  // 0: full attention
    ggml_tensor* input = nullptr;  // F16 [capacity, 1, 1, n_slots]
};

struct GobEntry {
    bool valid = false;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *hidden_in = nullptr, *pos_in = nullptr, *row_index_in = nullptr;
    ggml_tensor *logits_out = nullptr, *argmax_out = nullptr;
    bool argmax_in_graph = false;
    std::vector<GobMask> masks;
    std::vector<ggml_tensor*> k_arena, v_arena;  // [head_dim, slot_stride * (n_slots + 1)]
    const void* key_weight = nullptr;
    int32_t n_layers = 0, hidden = 0, vocab = 0, n_slots = 0, head_dim = 0, n_kv_heads = 0;
    int64_t capacity = 0, slot_stride = 0;
    ggml_type kv_type = GGML_TYPE_F32;
    std::vector<GobSlot> slots;
    std::vector<float> hidden_stage;
    std::vector<int32_t> pos_stage;
    std::vector<int64_t> row_stage;
    std::vector<uint16_t> mask_stage;
    std::vector<float> logits_stage;
    std::vector<int32_t> argmax_stage;
    // Cached weights the kept graph reads stay alive while it does.
    vxg::CachePins pins;

    // Row of slot i, head h, position p in the arena tensors; the slot past the last is
    // the spare region idle slots write into.
    int64_t row(int i, int h, int64_t p) const { return int64_t(i) * slot_stride + int64_t(h) * capacity + p; }
    size_t row_bytes() const { return ggml_row_size(kv_type, head_dim); }
};

struct GobPool {
    static constexpr int kEntries = 4;
    std::array<GobEntry, kEntries> entries;
    std::array<int64_t, kEntries> stamps{};
    int64_t clock = 0;
};

// Per rank; never destroyed, since entries may hold device buffers past the backend's end.
extern GobPool* const g_gob_pools;
// Per rank: host cache pointer -> (entry, slot) of every slot in use.
extern std::unordered_map<const void*, std::pair<int, int>>* const g_gob_registries;

// Writes the slot's device-only rows back to its host buffers, then releases it.
void gob_flush_and_drop_slot(GobEntry& e, int slot);
// Releases a slot without write-back and forgets its host pointers on the active rank.
void gob_unregister_slot(GobSlot& s);
// Frees the entry's graph and memory; its slots must have been released.
void gob_free_entry(GobEntry& e);

// Rows per head per slot of an entry rebuilt for rows positions (old: the capacity of the
// entry it replaces, 0 when there was none).
int64_t gob_arena_capacity(int64_t rows, int64_t old);
// Whether every idle slot's spare row (one per slot and head) lies inside the arena.
bool gob_spare_region_fits(int n_slots, int64_t capacity);

// Builds entry e for the call's model (its key fields and capacity set); false with
// fallback set when the arena cannot serve it.
bool gob_build_entry(GobEntry& e, const BatchedArgs& a, bool& fallback);

// The arena path; sets fallback when the call must run on the window path instead.
int gob_decode_batched_arena(const BatchedArgs& a, bool& fallback);

}  // namespace vxg_gptoss
