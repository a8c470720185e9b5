// What the window registry tells the batched decode arenas, and their reset. Each hook is
// inert on a thread that is inside a batched path: that path manages both itself.
#include <mutex>

#include "graphops/gptoss.h"
#include "runners/gptoss/gptoss_batched_arena.h"
#include "runners/gptoss/gptoss_batched_hooks.h"
#include "runners/gptoss/gptoss_kv_windows.h"
#include "runtime/core/runtime_state.h"

namespace vxg_gptoss {

namespace {

// Keeps the batched arena in step with the window registry. holder turns a host buffer into its
// entry and slot through the active rank's registry, and the single-buffer hooks then flush or
// unregister that slot. The registry stores indexes into the pool's entries, so the two bulk
// resets clear both.
GobEntry* holder(const void* host, int& slot) {
    if (!host || g_gob_guard) return nullptr;
    auto& registry = g_gob_registries[vxg::g_active_rank];
    auto it = registry.find(host);
    if (it == registry.end()) return nullptr;
    slot = it->second.second;
    return &g_gob_pools[vxg::g_active_rank].entries[size_t(it->second.first)];
}

}  // namespace

void batched_on_external_acquire(const void* host) {
    int slot = 0;
    if (GobEntry* e = holder(host, slot)) gob_flush_and_drop_slot(*e, slot);
}

void batched_on_drop(const void* host) {
    int slot = 0;
    if (GobEntry* e = holder(host, slot)) gob_unregister_slot(e->slots[size_t(slot)]);
}

void batched_on_drop_all() {
    if (g_gob_guard) return;
    for (int rank = 0; rank < vxg::kMaxRanks; ++rank) {
        for (GobEntry& e : g_gob_pools[rank].entries)
            for (GobSlot& s : e.slots) s = GobSlot{};
        // Left in place, these records would lead holder to slots that no longer hold the buffer.
        g_gob_registries[rank].clear();
    }
}

}  // namespace vxg_gptoss

extern "C" void VXGgml_GptOssResetBatchedDecodeCache(void) {
    using namespace vxg_gptoss;
    // Taken here because this is an outside entry point; the hooks run with it already held, and
    // locking a std::mutex twice on one thread is undefined.
    std::lock_guard<std::mutex> lock(kv_mutex());
    for (int rank = 0; rank < vxg::kMaxRanks; ++rank) {
        for (GobEntry& e : g_gob_pools[rank].entries) {
            for (int i = 0; i < int(e.slots.size()); ++i) {
                if (rank == vxg::g_active_rank)
                    gob_flush_and_drop_slot(e, i);
                else
                    e.slots[size_t(i)] = GobSlot{};
            }
            gob_free_entry(e);
            e.slots.clear();
        }
        g_gob_registries[rank].clear();
    }
}
