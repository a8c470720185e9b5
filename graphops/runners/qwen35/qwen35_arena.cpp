/*
 * Brings decode state held in device arenas back to the host buffers it belongs to. A registry per
 * rank maps each host pointer to its arena entry and slot: an outside touch writes that slot back
 * and forgets it, a drop forgets it without writing, and the reset flushes every entry before
 * releasing its graph. The hooks and the reset lock qab_mutex; the flush and unregister helpers do
 * not, and they work on the active rank.
 */
#include "runners/qwen35/qwen35_arena.h"

#include <cstring>

#include "graphops/qwen35_arena.h"
#include "graphops/qwen35_verify.h"
#include "runners/qwen35/qwen35_arena_hooks.h"
#include "runners/qwen35/qwen35_decode_cache.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/memory/host_buffer_cache.h"

namespace vxg_q35arena {

// Both hooks return at once on a thread where this is set, before they reach for qab_mutex.
// Otherwise a hook called from inside a flush would lock a mutex its own thread already holds.
thread_local bool g_qab_guard = false;

namespace {

// Allocated once and not freed, so a hook that runs during process exit still finds them.
QabPool* const g_pools = new QabPool[vxg::kMaxRanks];
QabRegistry* const g_registries = new QabRegistry[vxg::kMaxRanks];

// Rows [synced, valid) of every head of one layer's slot region into its host cache.
bool write_back_rows(const QabEntry& e, ggml_tensor* arena, void* host, int slot, const QabSlot& s) {
    if (!arena || !host) return false;
    const size_t r = e.row_bytes();
    const int64_t n = s.valid - s.synced;
    // Heads lie host_rows rows apart on the host but at e.row's positions in the arena, so each
    // head is a separate read. With synced 5, valid 8 and host_rows 100, head 2 gets 3 rows
    // starting at host row 205.
    for (int h = 0; h < e.n_kv_heads; ++h)
        ggml_backend_tensor_get(arena, static_cast<uint8_t*>(host) + size_t(s.synced + int64_t(h) * s.host_rows) * r,
                                size_t(e.row(slot, h, s.synced)) * r, size_t(n) * r);
    // The host bytes have just changed, so a cached device copy of this buffer no longer matches
    // them.
    vxg::invalidate_cached_buffer(host);
    return true;
}

bool write_back_state(ggml_tensor* arena, void* host, int slot, size_t bytes) {
    if (!arena || !host) return false;
    // The slots' states lie back to back, so slot 2 starts at 2 * bytes.
    ggml_backend_tensor_get(arena, host, size_t(slot) * bytes, bytes);
    vxg::invalidate_cached_buffer(host);
    return true;
}

const void* first_of(const std::vector<void*>& list) { return list.empty() ? nullptr : list.front(); }

}  // namespace

QabPool& qab_pool(int rank) { return g_pools[rank]; }
QabRegistry& qab_registry(int rank) { return g_registries[rank]; }

std::mutex& qab_mutex() {
    static std::mutex* const m = new std::mutex;
    return *m;
}

// Slots are left alone. They have to be flushed before this, since a flush reads the arena tensors
// given up here and writes nothing once valid is false. The pointers are cleared, so a second call
// frees nothing twice.
void QabEntry::release_graph() {
    if (buffer) ggml_backend_buffer_free(buffer);
    if (ctx) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    graph = nullptr;
    tok_in = rows_in = pos_in = index_in = mask_in = logits_out = argmax_out = nullptr;
    device_argmax = false;
    k_arena.clear();
    v_arena.clear();
    conv_arena.clear();
    ssm_arena.clear();
    pins.release();
    valid = false;
}

// Erases from the active rank's registry, so the slot's own rank must be active. Nothing is
// written back: rows not yet synced are given up.
void qab_unregister_slot(QabSlot& s) {
    QabRegistry& registry = g_registries[vxg::g_active_rank];
    for (const auto* list : {&s.k_hosts, &s.v_hosts, &s.conv_hosts, &s.ssm_hosts})
        for (const void* p : *list) registry.erase(p);
    s = QabSlot{};
}

// Writes back only what the host lacks: rows past synced, and the states if dirty. Without a
// backend or a valid entry it writes nothing, but the slot is still unregistered.
void qab_flush_and_drop_slot(QabEntry& e, int slot) {
    QabSlot& s = e.slots[size_t(slot)];
    if (!s.in_use) return;
    QabGuardScope guard;
    ggml_backend_t backend = vxg::active_backend();
    if (backend && e.valid) {
        // The last step must be done before its rows are read.
        vxg::synchronize_checked(backend);
        bool wrote = false;
        if (s.synced < s.valid) {
            size_t a = 0;
            for (int l = 0; l < e.n_layers; ++l) {
                // The host lists have no place for layers without a KV arena, so a counts only
                // those that have one: with arenas on layers 0 and 3, layer 3 pairs with host
                // buffer 1.
                if (!e.k_arena[size_t(l)]) continue;
                if (a < s.k_hosts.size()) {
                    wrote |= write_back_rows(e, e.k_arena[size_t(l)], s.k_hosts[a], slot, s);
                    wrote |= write_back_rows(e, e.v_arena[size_t(l)], s.v_hosts[a], slot, s);
                }
                ++a;
            }
            s.synced = s.valid;
        }
        if (s.dirty) {
            size_t d = 0;
            for (int l = 0; l < e.n_layers; ++l) {
                // The same pairing for convolution and SSM states, with a counter of its own. They
                // have no row range, so each is copied whole.
                if (!e.conv_arena[size_t(l)]) continue;
                if (d < s.conv_hosts.size()) {
                    wrote |= write_back_state(e.conv_arena[size_t(l)], s.conv_hosts[d], slot, e.conv_bytes());
                    wrote |= write_back_state(e.ssm_arena[size_t(l)], s.ssm_hosts[d], slot, e.state_bytes());
                }
                ++d;
            }
            s.dirty = false;
        }
        if (wrote) {
            // Graphs kept over these buffers read stale device copies otherwise.
            if (!s.k_hosts.empty()) {
                vxg_q35_drop_decode_graphs_for_kv(s.k_hosts.front());
                VXGgml_Qwen35ResetVerifyCacheForHostPointer(s.k_hosts.front());
            } else {
                // A slot without KV buffers is named by its first convolution buffer, or failing
                // that its first SSM buffer.
                const void* p = first_of(s.conv_hosts);
                VXGgml_Qwen35ResetVerifyCacheForHostPointer(p ? p : first_of(s.ssm_hosts));
            }
        }
    }
    qab_unregister_slot(s);
}

void qab_flush_entry(QabEntry& e) {
    for (int i = 0; i < int(e.slots.size()); ++i) qab_flush_and_drop_slot(e, i);
}

namespace {

// The (rank, arena, slot) holding host, on the first rank whose registry has it.
bool holder(const void* host, int rank, int& entry, int& slot) {
    // Looks only in the given rank's registry; entry and slot keep their values when the host is
    // not there.
    const QabRegistry& registry = g_registries[rank];
    auto it = registry.find(host);
    if (it == registry.end()) return false;
    entry = it->second.first;
    slot = it->second.second;
    return true;
}

}  // namespace

void on_external_touch(const void* host) {
    if (!host || g_qab_guard) return;
    std::lock_guard<std::mutex> lock(qab_mutex());
    // Only the active rank is searched. The whole slot is flushed, not just the touched buffer, so
    // its host buffers become current together.
    int entry = 0, slot = 0;
    if (holder(host, vxg::g_active_rank, entry, slot))
        qab_flush_and_drop_slot(g_pools[vxg::g_active_rank].entries[size_t(entry)], slot);
}

void on_drop(const void* host) {
    if (!host || g_qab_guard) return;
    std::lock_guard<std::mutex> lock(qab_mutex());
    // A buffer may sit in an arena of any rank: dropping it must forget it on each.
    for (int rank = 0; rank < vxg::kMaxRanks; ++rank) {
        int entry = 0, slot = 0;
        if (!holder(host, rank, entry, slot)) continue;
        // Unregistering erases from the active rank's registry, so the rank has to be switched
        // first.
        vxg::ActiveRankScope scope(rank);
        qab_unregister_slot(g_pools[rank].entries[size_t(entry)].slots[size_t(slot)]);
    }
}

}  // namespace vxg_q35arena

extern "C" void VXGgml_Qwen35ArenaFlushHostPointer(const void* host) { vxg_q35arena::on_external_touch(host); }

extern "C" void VXGgml_Qwen35ArenaDiscardHostPointer(const void* host) { vxg_q35arena::on_drop(host); }

extern "C" void VXGgml_Qwen35ArenaResetBatchedDecodeCache(void) {
    using namespace vxg_q35arena;
    std::lock_guard<std::mutex> lock(qab_mutex());
    // Every rank with a backend writes its slots back (with that rank active, so the
    // reads go to its device); a rank without one has nothing on a device to keep.
    for (int rank = 0; rank < vxg::kMaxRanks; ++rank) {
        vxg::ActiveRankScope scope(rank);
        for (QabEntry& e : g_pools[rank].entries) {
            // The flush comes first because it reads the tensors that release_graph frees and the
            // slots that are cleared last.
            qab_flush_entry(e);
            e.release_graph();
            e.slots.clear();
        }
        g_registries[rank].clear();
    }
}
