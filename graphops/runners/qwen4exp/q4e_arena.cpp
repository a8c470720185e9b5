// The arena tables and the write-back of a slot to the host caches and resident states.
#include "runners/qwen4exp/q4e_arena.h"

#include "runners/qwen4exp/q4e_devs.h"
#include "runners/qwen4exp/q4e_release.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/host_buffer_cache.h"

namespace vxg::q4e {

// Brings a slot's newest rows and states from the arena back to the sequence's own storage, and
// keeps per rank a map from host address to the entry and slot holding it. A flush writes unsynced
// rows to the host caches first, then dirty states to the resident device buffers, and unregisters
// the slot last. An exception on the way therefore leaves the slot claimed and registered, and the
// flush can be repeated. Registering and unregistering use the active rank's map, so both must run
// under the rank that owns the entry.
thread_local bool g_q4ab_guard = false;

namespace {

Q4abPool* const g_pools = new Q4abPool[kMaxRanks];
Q4abRegistry* const g_registries = [] {
    auto* r = new Q4abRegistry[kMaxRanks];
    for (int i = 0; i < kMaxRanks; ++i) r[i].max_load_factor(1.0f);
    return r;
}();

uint8_t* tensor_at(ggml_tensor* t, size_t offset) { return static_cast<uint8_t*>(t->data) + offset; }

// Rows [synced, valid) of every head of one layer's slot into its host cache.
void write_back_rows(const Q4abEntry& e, ggml_tensor* arena, void* host, int slot, const Q4abSlot& s) {
    const size_t r = e.row_bytes();
    // The caller has checked synced < valid. With synced 6, valid 10 and 512 host rows, head 2
    // writes 4 rows from host row 1030; the arena spaces heads by row_capacity instead, so each
    // head needs its own copy.
    const int64_t n = int64_t(s.valid) - s.synced;
    for (int h = 0; h < e.geometry.Hkv; ++h)
        ggml_backend_tensor_get(arena, static_cast<uint8_t*>(host) + size_t(s.synced + int64_t(h) * s.host_rows) * r,
                                size_t(e.row(slot, h, s.synced)) * r, size_t(n) * r);
    // The host bytes have just changed, so a device copy cached for this address is stale.
    invalidate_cached_buffer(host);
}

// The resident state of holder with at least bytes, else the failure named what.
Q4eSeqStateEntry& resident(const void* holder, size_t bytes, const char* what) {
    // A resident state smaller than the copy counts as missing, which keeps the copy within its
    // recorded size.
    Q4eSeqStateEntry* r = q4e_seq_state_find(holder);
    if (!r || !r->buffer || r->bytes < bytes) throw Q4abFlushFailure(std::string("qwen4exp arena: ") + what);
    return *r;
}

void copy_or_throw(ggml_backend_buffer_t src, const void* from, ggml_backend_buffer_t dst, void* to, size_t bytes,
                   const char* what) {
    // Zero bytes also count as a failure in q4ab_dev_copy, so callers skip empty states
    // themselves.
    if (!q4ab_dev_copy(src, from, dst, to, bytes)) throw Q4abFlushFailure(std::string("qwen4exp arena: ") + what);
}

void write_back_states(Q4abEntry& e, int slot, Q4abSlot& s) {
    synchronize_checked(active_backend());
    // Counts GDN layers only: conv_hosts has one element per GDN layer, while e.conv has one per
    // layer with nulls between.
    size_t g = 0;
    for (size_t l = 0; l < e.conv.size(); ++l) {
        if (!e.conv[l]) continue;
        // Both states share one resident buffer found by the conv address: conv at 0 and delta at
        // the conv size rounded up to 256, so 1000 conv bytes put delta at 1024.
        const size_t conv = e.conv_bytes(), at = e.conv_padded(), delta = e.delta_bytes();
        Q4eSeqStateEntry& r = resident(s.conv_hosts[g++], at + delta, "GDN flush state missing");
        uint8_t* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(r.buffer));
        copy_or_throw(e.buffer, tensor_at(e.conv[l], size_t(slot) * conv), r.buffer, base, conv,
                      "GDN flush copy failed");
        copy_or_throw(e.buffer, tensor_at(e.delta[l], size_t(slot) * delta), r.buffer, base + at, delta,
                      "GDN flush copy failed");
    }
    if (e.ple_state && s.ple_host && e.ple_bytes()) {
        Q4eSeqStateEntry& r = resident(s.ple_host, e.ple_bytes(), "PLE flush state missing");
        copy_or_throw(e.buffer, tensor_at(e.ple_state, size_t(slot) * e.ple_bytes()), r.buffer,
                      ggml_backend_buffer_get_base(r.buffer), e.ple_bytes(), "PLE flush copy failed");
    }
    for (size_t l = 0; l < e.qsa_index.size(); ++l) {
        if (!e.qsa_index[l]) continue;
        // Index rows are copied from row 0 to valid, not just from synced on; qsa_hosts is indexed
        // by layer number and needs no packed counter.
        const size_t row = e.index_row_bytes(int(l)), bytes = row * size_t(s.valid);
        Q4eSeqStateEntry& r = resident(s.qsa_hosts[l], bytes, "QSA flush state missing");
        if (bytes)
            copy_or_throw(e.buffer, tensor_at(e.qsa_index[l], size_t(slot) * row * size_t(e.row_capacity)), r.buffer,
                          ggml_backend_buffer_get_base(r.buffer), bytes, "QSA flush copy failed");
    }
}

}  // namespace

Q4abPool& q4ab_pool(int rank) { return g_pools[rank]; }
Q4abRegistry& q4ab_registry(int rank) { return g_registries[rank]; }

std::mutex& q4ab_mutex() {
    static std::mutex m;
    return m;
}

void Q4abEntry::release_graph() {
    if (galloc) ggml_gallocr_free(galloc);
    if (ctx) ggml_free(ctx);
    galloc = nullptr;
    // The buffer belongs to the allocator freed above, so it is only forgotten here.
    buffer = nullptr;
    ctx = nullptr;
    graph = nullptr;
    tokens = embeddings = cache_pos = rope_pos = mask = ple_in = logits = argmax = nullptr;
    device_argmax = false;
    for (auto* list : {&k, &v, &conv, &delta, &qsa_index, &traced}) list->clear();
    ple_state = nullptr;
    qsa.clear();
    qsa_inputs.clear();
    segments.clear();
    segment_ends.clear();
    cached.clear();
    // The pins go after the graph that reads the pinned copies.
    pins.release();
    valid = false;
}

// Null addresses, such as layers without an index, are skipped, and an address already in the map
// is moved to the new slot.
void q4ab_register_slot(const Q4abSlot& s, int entry, int slot) {
    Q4abRegistry& registry = g_registries[g_active_rank];
    for (const auto* list : {&s.k_hosts, &s.v_hosts, &s.conv_hosts, &s.delta_hosts, &s.qsa_hosts})
        for (const void* p : *list)
            if (p) registry[p] = {entry, slot};
    if (s.ple_host) registry[s.ple_host] = {entry, slot};
}

void q4ab_unregister_slot(Q4abSlot& s) {
    Q4abRegistry& registry = g_registries[g_active_rank];
    for (const auto* list : {&s.k_hosts, &s.v_hosts, &s.conv_hosts, &s.delta_hosts, &s.qsa_hosts})
        for (const void* p : *list)
            if (p) registry.erase(p);
    if (s.ple_host) registry.erase(s.ple_host);
    // Clearing comes last because the slot holds the only list of the addresses to erase.
    s = Q4abSlot{};
}

void q4ab_flush_and_drop_slot(Q4abEntry& e, int slot) {
    Q4abSlot& s = e.slots[size_t(slot)];
    if (!s.in_use) return;
    // A fenced slot is neither written nor freed here; q4ab_unregister_slot can still free it.
    if (s.fenced) throw Q4abFlushFailure(kQ4abFenced);
    Q4abGuardScope guard;
    bool wrote = false;
    // Without a backend or a valid graph there is nothing to read back, and the slot is only
    // unregistered.
    if (active_backend() && e.valid) {
        if (s.synced < int64_t(s.valid)) {
            synchronize_checked(active_backend());
            // Counts attention layers only, matching the packed k_hosts and v_hosts.
            size_t a = 0;
            for (size_t l = 0; l < e.k.size(); ++l) {
                if (!e.k[l]) continue;
                if (s.k_hosts[a]) write_back_rows(e, e.k[l], s.k_hosts[a], slot, s);
                if (e.v[l] && s.v_hosts[a]) write_back_rows(e, e.v[l], s.v_hosts[a], slot, s);
                ++a;
            }
            wrote = true;
            // A failure below repeats these copies on the next attempt.
        }
        if (s.dirty) write_back_states(e, slot, s);
    }
    // Kept graphs over the sequence's host caches read the device copies just dropped.
    if (wrote) q4e_drop_holder_graphs(s.attn_records, s.gdn_records, s.ple_record);
    q4ab_unregister_slot(s);
}

// A throw stops at the failing slot: the ones before it are already freed, the ones after it
// untouched.
void q4ab_flush_entry(Q4abEntry& e) {
    for (int i = 0; i < int(e.slots.size()); ++i) q4ab_flush_and_drop_slot(e, i);
}

bool q4ab_dev_copy(ggml_backend_buffer_t src, const void* src_at, ggml_backend_buffer_t dst, void* dst_at,
                   size_t bytes) {
    if (!src || !dst || bytes == 0) return false;
    // The context holds tensor headers only; both tensors are laid over existing memory, one I8
    // element per byte, so freeing it leaves the data in place.
    ContextHandle ctx(ggml_init({4 * ggml_tensor_overhead(), nullptr, true}));
    if (!ctx) return false;
    ggml_tensor* from = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, int64_t(bytes));
    ggml_tensor* to = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, int64_t(bytes));
    if (!place_tensor(src, from, const_cast<void*>(src_at)) || !place_tensor(dst, to, dst_at)) return false;
    ggml_backend_tensor_copy(from, to);
    return true;
}

}  // namespace vxg::q4e
