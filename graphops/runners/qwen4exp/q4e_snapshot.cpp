// Snapshots of resident sequence states: a device copy of each holder's state, saved
// before a speculative step and copied back to reject it.
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_arena_hooks.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runners/qwen4exp/q4e_release.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/handles.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/memory/buffer_placement.h"

using namespace vxg;
using namespace vxg::q4e;

namespace {

constexpr int kMaxSnapshotHolders = 2064;

struct Q4eStateSnapshotEntry {
    const void* holder = nullptr;
    int device = 0;
    ggml_backend_buffer_t live_buffer = nullptr;  // seen at capture; compared, never freed here
    uint64_t live_generation = 0;                 // told apart from a new buffer at the same address
    BufferHandle saved_buffer;
    ContextHandle ctx;  // the live view and the saved copy
    ggml_tensor *live = nullptr, *saved = nullptr;
    size_t saved_bytes = 0;
    bool valid = false;
};

struct Q4eStateSnapshot {
    std::vector<std::unique_ptr<Q4eStateSnapshotEntry>> entries;
    const void* attn_records = nullptr;
    const void* gdn_records = nullptr;
    const void* ple_record = nullptr;
    bool captured = false;
};

const void* as_address(uint64_t v) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(v)); }

[[noreturn]] void refuse(const char* what) { throw std::runtime_error(what); }

// The live view over the state buffer, after the backend has finished writing it.
// The state buffer may have been freed since the last placement: the view is placed anew.
void bind_live(Q4eStateSnapshotEntry& e) {
    e.live->buffer = nullptr;
    e.live->data = nullptr;
    if (!place_tensor(e.live_buffer, e.live, ggml_backend_buffer_get_base(e.live_buffer)))
        refuse("qwen4exp state snapshot: live buffer binding failed");
    if (ggml_backend_t backend = active_backend()) synchronize_checked(backend);
}

// Saves the holder's state; an entry without a valid state keeps nothing.
void capture_entry(Q4eStateSnapshotEntry& e) {
    const Q4eSeqStateEntry* state = q4e_seq_state_find(e.holder);
    e.live_buffer = state ? state->buffer : nullptr;
    e.live_generation = state ? state->generation : 0;
    e.valid = state && state->valid;
    if (!e.valid) return;
    const size_t bytes = state->bytes;
    if (e.saved_buffer && e.saved_bytes != bytes) {
        e.saved_buffer.reset();
        e.ctx.reset();
        e.live = e.saved = nullptr;
    }
    // Until the copy is in, the entry holds nothing a restore could use.
    e.valid = false;
    if (bytes == 0 || bytes % 4 != 0) refuse("qwen4exp state snapshot: invalid state byte count");
    if (!e.saved_buffer) {
        e.ctx.reset(ggml_init({2 * ggml_tensor_overhead(), nullptr, true}));
        if (!e.ctx) throw std::bad_alloc();
        e.live = ggml_new_tensor_1d(e.ctx.get(), GGML_TYPE_F32, static_cast<int64_t>(bytes / 4));
        e.saved = ggml_new_tensor_1d(e.ctx.get(), GGML_TYPE_F32, static_cast<int64_t>(bytes / 4));
        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(active_backend());
        e.saved_buffer.reset(ggml_backend_buft_alloc_buffer(buft, ggml_backend_buft_get_alloc_size(buft, e.saved)));
        if (!e.saved_buffer) throw std::bad_alloc();
        e.saved_bytes = bytes;
        if (!place_tensor(e.saved_buffer.get(), e.saved, ggml_backend_buffer_get_base(e.saved_buffer.get())))
            refuse("qwen4exp state snapshot: saved buffer binding failed");
    }
    bind_live(e);
    ggml_backend_tensor_copy(e.live, e.saved);
    e.valid = true;
}

// Whether every saved state still has the buffer it was captured from.
bool holders_unchanged(const Q4eStateSnapshot& snap) {
    for (const auto& e : snap.entries) {
        if (!e->valid) continue;
        ActiveRankScope rank(e->device);
        const Q4eSeqStateEntry* state = q4e_seq_state_find(e->holder);
        if (!state || state->buffer != e->live_buffer || state->generation != e->live_generation ||
            state->bytes != e->saved_bytes)
            return false;
    }
    return true;
}

void* create(const void* const* holders, const int* devices, int count, uint64_t attn, uint64_t gdn, uint64_t ple) {
    clear_last_error();
    if (count > kMaxSnapshotHolders || (count > 0 && (!holders || !devices)))
        refuse("qwen4exp state snapshot: invalid keys");
    auto snap = std::make_unique<Q4eStateSnapshot>();
    for (int i = 0; i < count; ++i) {
        if (!holders[i] || devices[i] < 0 || devices[i] >= g_device_count.load() || devices[i] >= kMaxRanks)
            refuse("qwen4exp state snapshot: invalid key/device");
        auto e = std::make_unique<Q4eStateSnapshotEntry>();
        e->holder = holders[i];
        e->device = devices[i];
        snap->entries.push_back(std::move(e));
    }
    snap->attn_records = as_address(attn);
    snap->gdn_records = as_address(gdn);
    snap->ple_record = as_address(ple);
    return snap.release();
}

int capture(Q4eStateSnapshot* snap) {
    if (!snap) return fail("qwen4exp state snapshot: null handle");
    snap->captured = false;
    clear_last_error();
    for (auto& e : snap->entries) {
        ActiveRankScope rank(e->device);
        if (!ensure_backend()) return 0;
        vxg_q4earena::on_external_touch(e->holder);
        capture_entry(*e);
    }
    snap->captured = true;
    return 1;
}

int restore(Q4eStateSnapshot* snap) {
    if (!snap || !snap->captured) return fail("qwen4exp state snapshot: no completed capture");
    // Nothing is changed unless every saved state can go back where it came from.
    if (!holders_unchanged(*snap)) return fail("qwen4exp state snapshot: holder allocation changed");
    bool staled = false;
    for (auto& e : snap->entries) {
        ActiveRankScope rank(e->device);
        vxg_q4earena::on_external_touch(e->holder);
        Q4eSeqStateEntry* state = q4e_seq_state_find(e->holder);
        if (e->valid) {
            if (!state || state->buffer != e->live_buffer)
                return fail("qwen4exp state snapshot: holder allocation changed");
            bind_live(*e);
            ggml_backend_tensor_copy(e->saved, e->live);
            state->valid = true;
        } else if (state) {
            state->valid = false;
            staled = true;
        }
    }
    // A graph built over a state that appeared since the capture would replay over it;
    // the next build uploads the host state instead.
    if (staled) q4e_drop_holder_graphs(snap->attn_records, snap->gdn_records, snap->ple_record);
    return succeed();
}

}  // namespace

extern "C" void* VXGgml_Qwen4ExpStateSnapshotCreate(const void* const* holders, const int* devices, int count,
                                                    uint64_t attn_records, uint64_t gdn_records, uint64_t ple_record) {
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "qwen4exp state snapshot: creation failed"},
                         static_cast<void*>(nullptr),
                         [&] { return create(holders, devices, count, attn_records, gdn_records, ple_record); });
}

extern "C" int VXGgml_Qwen4ExpStateSnapshotCapture(void* handle) {
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "qwen4exp state snapshot: capture failed"}, 0,
                         [&] { return capture(static_cast<Q4eStateSnapshot*>(handle)); });
}

extern "C" int VXGgml_Qwen4ExpStateSnapshotRestore(void* handle) {
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "qwen4exp state snapshot: restore failed"}, 0,
                         [&] { return restore(static_cast<Q4eStateSnapshot*>(handle)); });
}

extern "C" void VXGgml_Qwen4ExpStateSnapshotFree(void* handle) { delete static_cast<Q4eStateSnapshot*>(handle); }
