#include "runners/qwen35/qwen35_verify_records.h"

#include "runtime/core/vram_log.h"

namespace vxg_q35 {

// Creates, grows and tears down the kept verification graphs and each owner's per-rank state
// buffers. An entry names its owner by id and the owner points back at the entry holding its
// snapshot, so resetting an entry also clears that pointer. Growing a state buffer first drops the
// owner's entries, and releasing an owner resets its entries, frees its rank buffers and then
// erases the record. The functions here do not lock, so the caller must hold the mutex around
// them.
Q35VerifyTables* const g_q35vc = new Q35VerifyTables;
uint64_t g_q35_verify_builds = 0, g_q35_verify_replays = 0;

std::recursive_mutex& q35_verify_mutex() {
    static std::recursive_mutex m;
    return m;
}

// Rounds each size up to the alignment, at least 256, and counts both twice for the two halves:
// 100 conv bytes and 1000 state bytes at alignment 64 give 256, 1024 and a stride of 2560.
Q35StateGeometry q35_state_geometry(uint64_t conv_bytes, uint64_t state_bytes, uint64_t alignment) {
    if (alignment < 256) alignment = 256;
    auto up = [&](uint64_t v) { return (v + alignment - 1) / alignment * alignment; };
    Q35StateGeometry g;
    g.conv_bytes = conv_bytes;
    g.state_bytes = state_bytes;
    g.aligned_state = up(state_bytes);
    g.aligned_conv = up(conv_bytes);
    g.stride = 2 * (g.aligned_state + g.aligned_conv);
    return g;
}

void Q35VerifyTpPending::reset() {
    plan.reset();
    while (!buffers.empty()) buffers.pop_back();
    pins.release();
    ctx.reset();
}

void Q35RankRecord::clear_live() {
    live = false;
    live_key = nullptr;
    live_count = 0;
    live_geometry = {};
    live_half = 0;
}

Q35VerifyOwnerState& get_q35v_owner(uint64_t owner) {
    // The map holds pointers, so a returned reference survives a rehash when other owners are
    // added; it ends only with the erase on release.
    auto& slot = g_q35vc->owners[owner];
    if (!slot) slot = std::make_unique<Q35VerifyOwnerState>();
    return *slot;
}

Q35VerifyOwnerState* find_q35v_owner(uint64_t owner) {
    auto it = g_q35vc->owners.find(owner);
    return it == g_q35vc->owners.end() ? nullptr : it->second.get();
}

void reset_q35v_cache_entry(Q35VerifyCache& e) {
    if (e.in_use) {
        Q35VerifyOwnerState* o = find_q35v_owner(e.owner);
        // Another entry may hold the owner's snapshot by now; its pointer must stay.
        if (o && o->snapshot == &e) o->snapshot = nullptr;
    }
    for (Q35CommitGraph& c : e.commits)
        if (c.ctx) ggml_free(c.ctx);
    e.commits.clear();
    if (e.galloc) ggml_gallocr_free(e.galloc);
    e.galloc = nullptr;
    if (e.buffer) ggml_backend_buffer_free(e.buffer);
    e.buffer = nullptr;
    if (e.ctx) ggml_free(e.ctx);
    e.ctx = nullptr;
    e.owned.clear();
    e.pins.release();
    // The fresh entry assigned below frees no raw handles, which is why they are freed above, and
    // only the stamp is carried over.
    const uint64_t stamp = e.stamp;
    e = Q35VerifyCache{};
    e.stamp = stamp;
}

bool q35v_cache_has_uncommitted_snapshot(const Q35VerifyCache& e) {
    if (!e.in_use) return false;
    const Q35VerifyOwnerState* o = find_q35v_owner(e.owner);
    return o && o->snapshot == &e;
}

int ensure_q35v_state_buf(uint64_t owner, Q35VerifyOwnerState& rec, int rank, uint64_t bytes) {
    Q35RankRecord& r = rec.ranks[size_t(rank)];
    ggml_backend_t backend = vxg::g_device_states[rank].backend;
    if (r.backend != backend) {
        // A recreated backend: the old buffer went with it.
        r.buffer = nullptr;
        r.size = 0;
        r.backend = backend;
        r.clear_live();
    }
    // A buffer that is already large enough keeps its contents and live record; from here on both
    // are lost.
    if (r.buffer && r.size >= bytes) return 1;
    // This drops the owner's graphs of all ranks, before the buffer they may read is freed.
    for (Q35VerifyCache& e : g_q35vc->entries)
        if (e.in_use && e.owner == owner) reset_q35v_cache_entry(e);
    rec.snapshot = nullptr;
    r.clear_live();
    if (r.buffer) ggml_backend_buffer_free(r.buffer);
    r.buffer = nullptr;
    // Cleared before allocating, so a failure leaves an empty record and the next call tries
    // again.
    r.size = 0;
    ggml_backend_buffer_type_t type = backend ? ggml_backend_get_default_buffer_type(backend) : nullptr;
    if (!type) return 0;
    r.buffer = ggml_backend_buft_alloc_buffer(type, size_t(bytes));
    if (!r.buffer) return 0;
    ggml_backend_buffer_set_usage(r.buffer, GGML_BACKEND_BUFFER_USAGE_COMPUTE);
    r.size = bytes;
    if (vxg::vram_log_enabled()) vxg::vram_log("q35-verify-state-buf", int64_t(bytes));
    return 1;
}

void reset_qwen35_verify_cache_owner(uint64_t owner) {
    if (Q35VerifyOwnerState* o = find_q35v_owner(owner)) {
        o->snapshot = nullptr;
        for (Q35RankRecord& r : o->ranks) r.clear_live();
    }
    for (Q35VerifyCache& e : g_q35vc->entries)
        if (e.in_use && e.owner == owner) reset_q35v_cache_entry(e);
}

void release_qwen35_verify_owner(uint64_t owner) {
    Q35VerifyOwnerState* o = find_q35v_owner(owner);
    if (!o) return;
    // Must run while the record still exists, because resetting an entry looks its owner up.
    reset_qwen35_verify_cache_owner(owner);
    for (int i = 0; i < vxg::kMaxRanks; ++i) {
        vxg::ActiveRankScope scope(i);
        Q35RankRecord& r = o->ranks[size_t(i)];
        r.pending.reset();
        // A buffer of a backend since recreated went with that backend.
        if (r.buffer && r.backend == vxg::g_device_states[i].backend) ggml_backend_buffer_free(r.buffer);
        r.buffer = nullptr;
        r.size = 0;
        r.backend = nullptr;
        r.clear_live();
    }
    // Destroys the record that o points to, hence the last step.
    g_q35vc->owners.erase(owner);
}

void reset_qwen35_verify_cache() {
    // Rank buffers and their live records stay, unlike in the reset of a single owner.
    for (auto& [id, o] : g_q35vc->owners) o->snapshot = nullptr;
    for (Q35VerifyCache& e : g_q35vc->entries) reset_q35v_cache_entry(e);
}

}  // namespace vxg_q35
