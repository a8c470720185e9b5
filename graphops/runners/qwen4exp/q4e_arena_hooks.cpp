// What the family's other entry points and the runtime's cache control tell the batched
// arena about a sequence's buffers, and the arena's own flush and reset entry points.
#include "runners/qwen4exp/q4e_arena_hooks.h"

#include "graphops/qwen4exp_arena.h"
#include "runners/qwen4exp/q4e_arena.h"
#include "runners/qwen4exp/q4e_release.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"

using namespace vxg;
using namespace vxg::q4e;

namespace {

bool holder(const void* p, int rank, int& entry, int& slot) {
    const Q4abRegistry& registry = q4ab_registry(rank);
    auto it = registry.find(p);
    if (it == registry.end()) return false;
    entry = it->second.first;
    slot = it->second.second;
    return true;
}

Q4abSlot& slot_of(int rank, int entry, int slot) { return q4ab_pool(rank).entries[size_t(entry)].slots[size_t(slot)]; }

}  // namespace

namespace vxg_q4earena {

// Searches the ranks below the device count, since a write-back needs the device, and goes on
// after a hit because each rank has its own registry. The guard is tested before the lock:
// std::mutex is not recursive, so a nested call on the thread that holds it must not get as far as
// locking.
void on_external_touch(const void* p) {
    if (!p || g_q4ab_guard) return;
    std::lock_guard<std::mutex> lock(q4ab_mutex());
    const int ranks = std::min<int>(g_device_count.load(), kMaxRanks);
    for (int rank = 0; rank < ranks; ++rank) {
        int entry = 0, slot = 0;
        if (!holder(p, rank, entry, slot)) continue;
        ActiveRankScope scope(rank);
        q4ab_flush_and_drop_slot(q4ab_pool(rank).entries[size_t(entry)], slot);
    }
}

// Nothing is written back, so this goes over all kMaxRanks ranks, and a sequence whose rank is no
// longer counted can still be let go.
void on_drop(const void* p) {
    if (!p || g_q4ab_guard) return;
    std::lock_guard<std::mutex> lock(q4ab_mutex());
    for (int rank = 0; rank < kMaxRanks; ++rank) {
        int entry = 0, slot = 0;
        if (!holder(p, rank, entry, slot)) continue;
        ActiveRankScope scope(rank);
        q4ab_unregister_slot(slot_of(rank, entry, slot));
    }
}

void on_drop_all() {
    if (g_q4ab_guard) return;
    std::lock_guard<std::mutex> lock(q4ab_mutex());
    for (int rank = 0; rank < kMaxRanks; ++rank) {
        ActiveRankScope scope(rank);
        for (Q4abEntry& e : q4ab_pool(rank).entries)
            for (Q4abSlot& s : e.slots) q4ab_unregister_slot(s);
    }
}

}  // namespace vxg_q4earena

namespace {

// Returns 1 also when no slot holds p, and 0 with the last error set when the write-back throws.
int flush_host_pointer(void* p) {
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error flushing qwen4exp arena state."}, 0,
                         [&] {
                             vxg_q4earena::on_external_touch(p);
                             return succeed();
                         });
}

// A slot that cannot be written back keeps its claim and registration, marked fenced.
void fence(Q4abSlot& s) {
    // The buffers stay registered, which lets a later touch find this slot and fail instead of
    // going on with host data that lacks the lost rows.
    s.fenced = true;
    q4e_drop_holder_graphs(s.attn_records, s.gdn_records, s.ple_record);
}

}  // namespace

extern "C" int VXGgml_Qwen4ExpArenaFlushHostPointerStatus(void* p) { return flush_host_pointer(p); }

extern "C" int VXGgml_Qwen4ExpArenaFlushHostPointer(void* p) { return flush_host_pointer(p); }

// Empties the arenas of all ranks slot by slot and fences the slots whose contents cannot reach
// the host. It returns nothing, so the last error is how a caller learns of a fence; it is cleared
// when there is none.
extern "C" void VXGgml_Qwen4ExpArenaResetBatchedDecodeCache(void) {
    guarded_void_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error resetting qwen4exp arena state."}, [] {
        std::lock_guard<std::mutex> lock(q4ab_mutex());
        bool fenced = false;
        for (int rank = 0; rank < kMaxRanks; ++rank) {
            ActiveRankScope scope(rank);
            const bool present = rank < g_device_count.load();
            for (Q4abEntry& e : q4ab_pool(rank).entries) {
                bool kept = false;
                for (int k = 0; k < int(e.slots.size()); ++k) {
                    Q4abSlot& s = e.slots[size_t(k)];
                    if (!s.in_use) continue;
                    if (s.fenced) {
                        fenced = kept = true;
                        continue;
                    }
                    if (!present) {
                        // With valid 7 and synced 6, row 6 is in the arena alone, and dropping the
                        // slot would lose it. A slot with nothing unwritten can simply be let go.
                        if (s.dirty || s.synced < int64_t(s.valid)) {
                            fence(s);
                            fenced = kept = true;
                        } else {
                            q4ab_unregister_slot(s);
                        }
                        continue;
                    }
                    try {
                        q4ab_flush_and_drop_slot(e, k);
                    } catch (...) {
                        // Catching here keeps one failed slot from ending the walk, so the
                        // remaining slots still get their flush.
                        fence(s);
                        fenced = kept = true;
                    }
                }
                e.release_graph();
                // The registry finds slots by their number in this vector, so it must keep its
                // length while a fenced slot is in it.
                if (!kept) e.slots.clear();
            }
        }
        if (fenced)
            set_last_error(
                "qwen4exp arena: state flush failed during global cache reset; reset affected conversations before "
                "reuse");
        else
            clear_last_error();
    });
}
