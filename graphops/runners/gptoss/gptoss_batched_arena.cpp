/*
 * Moves decoded rows from the batched arenas back to the host caches, releases slots and entries,
 * and sizes rebuilt arenas. Dropping a slot copies its unsynced rows out, then removes its host
 * pointers from the active rank's registry and resets it. Slots must be dropped before their entry
 * is freed, because the rows are read from the entry's arena tensors.
 */
#include "runners/gptoss/gptoss_batched_arena.h"

#include <algorithm>

#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/memory/host_buffer_cache.h"

namespace vxg_gptoss {

namespace {

constexpr int64_t kCapacityStep = 1024;

std::unordered_map<const void*, std::pair<int, int>>* make_registries() {
    auto* r = new std::unordered_map<const void*, std::pair<int, int>>[vxg::kMaxRanks];
    for (int i = 0; i < vxg::kMaxRanks; ++i) r[i].max_load_factor(1.0f);
    return r;
}

// Rows [from, to) of every head of one layer's slot region, device to host.
void write_back_rows(const GobEntry& e, ggml_tensor* arena, void* host, int slot, const GobSlot& s) {
    if (!arena || !host) return;
    const size_t r = e.row_bytes();
    // With synced_rows 100 and arena_rows 130, rows 100 to 129 of each head are copied.
    const int64_t n = s.arena_rows - s.synced_rows;
    for (int h = 0; h < e.n_kv_heads; ++h)
        ggml_backend_tensor_get(arena,
                                static_cast<uint8_t*>(host) + size_t(int64_t(h) * s.host_rows + s.synced_rows) * r,
                                size_t(e.row(slot, h, s.synced_rows)) * r, size_t(n) * r);
}

}  // namespace

GobPool* const g_gob_pools = new GobPool[vxg::kMaxRanks];
std::unordered_map<const void*, std::pair<int, int>>* const g_gob_registries = make_registries();

void gob_unregister_slot(GobSlot& s) {
    auto& registry = g_gob_registries[vxg::g_active_rank];
    for (const void* p : s.k_hosts) registry.erase(p);
    for (const void* p : s.v_hosts) registry.erase(p);
    s = GobSlot{};
}

void gob_flush_and_drop_slot(GobEntry& e, int slot) {
    GobSlot& s = e.slots[size_t(slot)];
    if (!s.in_use) return;
    GobGuardScope guard;
    ggml_backend_t backend = vxg::active_backend();
    if (s.arena_rows > s.synced_rows && backend && e.valid) {
        // The graph's last compute must be done before its rows are read.
        vxg::synchronize_checked(backend);
        for (size_t l = 0; l < e.k_arena.size() && l < s.k_hosts.size(); ++l)
            write_back_rows(e, e.k_arena[l], s.k_hosts[l], slot, s);
        for (size_t l = 0; l < e.v_arena.size() && l < s.v_hosts.size(); ++l)
            write_back_rows(e, e.v_arena[l], s.v_hosts[l], slot, s);
    }
    // Runs even when nothing was copied, so a slot in use always ends up free and unregistered.
    gob_unregister_slot(s);
}

void gob_free_entry(GobEntry& e) {
    if (e.buffer) ggml_backend_buffer_free(e.buffer);
    if (e.ctx) ggml_free(e.ctx);
    e.buffer = nullptr;
    e.ctx = nullptr;
    e.graph = nullptr;
    e.hidden_in = e.pos_in = e.row_index_in = e.logits_out = e.argmax_out = nullptr;
    e.argmax_in_graph = false;
    e.masks.clear();
    e.k_arena.clear();
    e.v_arena.clear();
    e.pins.release();
    e.valid = false;
}

int64_t gob_arena_capacity(int64_t rows, int64_t old) {
    // Rounds up to a full step, then at least doubles the old size so that growing sequences
    // rarely force a rebuild: 2049 rows with old 2048 round to 3072, and doubling makes it 4096.
    const int64_t rounded = (rows + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
    return std::max(rounded, 2 * old);
}

bool gob_spare_region_fits(int n_slots, int64_t capacity) { return n_slots <= capacity; }

}  // namespace vxg_gptoss
