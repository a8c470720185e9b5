// One batched decode call on an arena: find or build the entry, map the sequences to
// slots, bring each slot's rows up to its position, run the kept graph.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "runners/gptoss/gptoss_batched_arena.h"
#include "runners/gptoss/gptoss_kv_windows.h"
#include "runners/gptoss/gptoss_window_mask.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/entry.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg_gptoss {

namespace {

constexpr const char* kNoSlot = "GPT-OSS batched decode: no free arena slot.";

bool uniform_layers(const BatchedArgs& a) {
    // One head size, head count and cache type describe the whole arena, so every layer has to
    // agree with the first. Other fields, such as the sliding window, may differ.
    const VXGgmlGptOssLayerDesc& f = a.layers[0];
    for (int i = 1; i < a.n_layers; ++i) {
        const VXGgmlGptOssLayerDesc& l = a.layers[i];
        if (l.head_dim != f.head_dim || l.n_kv_heads != f.n_kv_heads || l.kv_type != f.kv_type) return false;
    }
    return true;
}

int slot_count(int n_seqs) {
    // Doubling from 2 keeps the number of distinct sizes small: 1 sequence gets 2 slots, 3 get 4
    // and 5 get 8. Calls with 3 and 4 sequences can therefore share an entry.
    int n = 2;
    while (n < n_seqs) n *= 2;
    return n;
}

bool same_model(const GobEntry& e, const BatchedArgs& a, int n_slots) {
    const VXGgmlGptOssLayerDesc& f = a.layers[0];
    // The model is recognised by the address of its first attention norm together with its shape.
    // Capacity is left out on purpose: an entry that is too small still matches and is rebuilt in
    // place.
    return e.valid && e.key_weight == f.attn_norm && e.n_slots == n_slots && e.n_layers == a.n_layers &&
           e.hidden == a.hidden_size() && e.vocab == a.vocab && e.head_dim == f.head_dim &&
           e.n_kv_heads == f.n_kv_heads && e.kv_type == ggml_type(f.kv_type);
}

void empty_entry(GobEntry& e) {
    // The slots go first because their unsynced rows exist only in the arena that is about to be
    // freed.
    for (int i = 0; i < int(e.slots.size()); ++i) gob_flush_and_drop_slot(e, i);
    gob_free_entry(e);
}

// The entry to use, or -1; rebuild says it must be built first with the capacity given.
int choose_entry(const GobPool& pool, const BatchedArgs& a, int n_slots, int64_t rows, bool& rebuild,
                 int64_t& capacity) {
    rebuild = true;
    for (int i = 0; i < GobPool::kEntries; ++i) {
        const GobEntry& e = pool.entries[size_t(i)];
        if (!same_model(e, a, n_slots)) continue;
        // With a capacity of 1024, a call needing 1025 rows rebuilds this entry at 2048, while
        // 1024 rows use it as it is.
        rebuild = e.capacity < rows;
        capacity = rebuild ? gob_arena_capacity(rows, e.capacity) : e.capacity;
        return i;
    }
    int pick = -1;
    for (int i = 0; i < GobPool::kEntries && pick < 0; ++i)
        if (!pool.entries[size_t(i)].valid) pick = i;
    // All entries are taken and none matches, so the one with the lowest stamp, used longest ago,
    // makes way.
    if (pick < 0) {
        pick = 0;
        for (int i = 1; i < GobPool::kEntries; ++i)
            if (pool.stamps[size_t(i)] < pool.stamps[size_t(pick)]) pick = i;
    }
    const GobEntry& e = pool.entries[size_t(pick)];
    capacity = gob_arena_capacity(rows, e.valid ? e.capacity : 0);
    return pick;
}

void set_key(GobEntry& e, const BatchedArgs& a, int n_slots, int64_t capacity) {
    const VXGgmlGptOssLayerDesc& f = a.layers[0];
    e.key_weight = f.attn_norm;
    e.n_layers = a.n_layers;
    e.hidden = a.hidden_size();
    e.vocab = a.vocab;
    e.n_slots = n_slots;
    e.head_dim = f.head_dim;
    e.n_kv_heads = f.n_kv_heads;
    e.kv_type = ggml_type(f.kv_type);
    e.capacity = capacity;
    // A slot holds one block of capacity rows per head: 1024 rows and 8 heads make 8192 rows
    // between slots.
    e.slot_stride = capacity * f.n_kv_heads;
    e.slots.assign(size_t(n_slots), GobSlot{});
}

void claim(GobEntry& e, int entry, int slot, const BatchedArgs& a, int s) {
    GobSlot& g = e.slots[size_t(slot)];
    g.in_use = true;
    // The address of the first layer's key cache stands for the sequence, so a caller must pass
    // the same buffer to find its slot again.
    g.key = a.k_cache(0, s);
    g.host_rows = a.cache_rows[s];
    // Nothing is on the device yet, so sync_rows will upload the whole past from the host.
    g.arena_rows = g.synced_rows = 0;
    g.k_hosts.resize(size_t(a.n_layers));
    g.v_hosts.resize(size_t(a.n_layers));
    auto& registry = g_gob_registries[vxg::g_active_rank];
    for (int l = 0; l < a.n_layers; ++l) {
        g.k_hosts[size_t(l)] = a.k_cache(l, s);
        g.v_hosts[size_t(l)] = a.v_cache(l, s);
        // Every layer's key and value buffer is registered, so the slot can be found from
        // whichever of them is at hand.
        registry[g.k_hosts[size_t(l)]] = {entry, slot};
        registry[g.v_hosts[size_t(l)]] = {entry, slot};
    }
}

// Slot of each sequence; false when some sequence found none.
bool map_slots(GobPool& pool, int entry, const BatchedArgs& a, std::vector<int>& slot_of) {
    GobEntry& e = pool.entries[size_t(entry)];
    const int n = a.n_seqs;
    slot_of.assign(size_t(n), -1);
    std::vector<bool> taken(e.slots.size(), false);
    // Sequences that already have a slot are marked before any slot is given away, so the last
    // pass cannot evict one that this same call needs.
    for (int s = 0; s < n; ++s)
        for (int i = 0; i < e.n_slots; ++i)
            if (e.slots[size_t(i)].in_use && e.slots[size_t(i)].key == a.k_cache(0, s)) {
                slot_of[size_t(s)] = i;
                taken[size_t(i)] = true;
                break;
            }
    auto& registry = g_gob_registries[vxg::g_active_rank];
    for (int s = 0; s < n; ++s) {
        if (slot_of[size_t(s)] >= 0) continue;
        // A sequence registered but without a slot in this entry is held elsewhere. Writing that
        // slot back brings the host rows up to date before they are uploaded here.
        auto it = registry.find(a.k_cache(0, s));
        if (it == registry.end()) continue;
        // This copies the pair. Dropping the slot erases the registry element, and a reference
        // into it would dangle.
        const auto [held_entry, held_slot] = it->second;
        gob_flush_and_drop_slot(pool.entries[size_t(held_entry)], held_slot);
    }
    for (int s = 0; s < n; ++s) {
        if (slot_of[size_t(s)] >= 0) continue;
        int pick = -1;
        for (int i = 0; i < e.n_slots && pick < 0; ++i)
            if (!e.slots[size_t(i)].in_use) pick = i;
        // Reached with no pick only when no slot is free; the untaken slot with the oldest stamp
        // is then evicted.
        for (int i = 0; i < e.n_slots && pick < 0; ++i) {
            if (taken[size_t(i)]) continue;
            pick = i;
            for (int j = i + 1; j < e.n_slots; ++j)
                if (!taken[size_t(j)] && e.slots[size_t(j)].stamp < e.slots[size_t(pick)].stamp) pick = j;
        }
        if (pick < 0) return false;
        // Returns at once for a free slot and saves the rows of an evicted one.
        gob_flush_and_drop_slot(e, pick);
        claim(e, entry, pick, a, s);
        slot_of[size_t(s)] = pick;
        taken[size_t(pick)] = true;
    }
    return true;
}

// Host rows [from, to) of every head of one buffer into the slot's arena region.
void upload_rows(const GobEntry& e, ggml_tensor* arena, const void* host, int slot, int host_rows, int64_t from,
                 int64_t to) {
    const size_t r = e.row_bytes();
    // Host and arena have different strides between heads, so each head is its own transfer. With
    // host_rows 300, head 2 and from 10, the source starts at host row 610.
    for (int h = 0; h < e.n_kv_heads; ++h)
        ggml_backend_tensor_set(arena, static_cast<const uint8_t*>(host) + size_t(int64_t(h) * host_rows + from) * r,
                                size_t(e.row(slot, h, from)) * r, size_t(to - from) * r);
}

// A window that computed rows the host lacks writes them back first.
void refresh_host(KvWindow* w, void* host, int host_rows, int64_t r, int64_t p) {
    // r rows are already in the arena, so a window that reaches no further has nothing to add.
    // With r 100, p 120 and 120 valid rows, the window is downloaded.
    if (!w || w->valid_rows <= r) return;
    vxg::synchronize_checked(w->backend);
    kv_download(w, host, host_rows, std::min(w->valid_rows, p));
}

void sync_rows(GobEntry& e, const BatchedArgs& a, const std::vector<int>& slot_of) {
    for (int s = 0; s < a.n_seqs; ++s) {
        GobSlot& g = e.slots[size_t(slot_of[size_t(s)])];
        const int64_t p = a.positions[s], r = g.arena_rows;
        // Equal counts are the usual case of one more token and need no work. Otherwise the
        // windows are cut to p, because this call replaces what followed that position.
        if (p != r)
            for (int l = 0; l < a.n_layers; ++l)
                for (const void* host : {g.k_hosts[size_t(l)], g.v_hosts[size_t(l)]})
                    if (KvWindow* w = kv_find(host)) w->valid_rows = std::min(w->valid_rows, p);
        // A rewind only lowers the counts. With 100 arena rows and 80 synced, going back to 90
        // leaves rows 80 to 89 still to be written back; going back to 60 makes both counts 60.
        if (p < r) {
            g.arena_rows = p;
            g.synced_rows = std::min(g.synced_rows, p);
        }
        if (r >= p) continue;
        for (int l = 0; l < a.n_layers; ++l) {
            void* k = g.k_hosts[size_t(l)];
            void* v = g.v_hosts[size_t(l)];
            // The host buffer is the source of the upload, so newer rows in a window must reach it
            // first or the arena would receive old data.
            refresh_host(kv_find(k), k, g.host_rows, r, p);
            upload_rows(e, e.k_arena[size_t(l)], k, slot_of[size_t(s)], g.host_rows, r, p);
            refresh_host(kv_find(v), v, g.host_rows, r, p);
            upload_rows(e, e.v_arena[size_t(l)], v, slot_of[size_t(s)], g.host_rows, r, p);
        }
        g.arena_rows = g.synced_rows = p;
    }
}

void set_input(ggml_tensor* t, const void* data, size_t bytes) {
    // An asynchronous set may still read data after it returns, so the caller must pass memory
    // that lives on. The staging vectors are members of the entry for that reason, not locals.
    if (vxg::g_backend_type.load() == vxg::kBackendCuda)
        ggml_backend_tensor_set_async(vxg::active_backend(), t, data, 0, bytes);
    else
        ggml_backend_tensor_set(t, data, 0, bytes);
}

void stage_inputs(GobEntry& e, const BatchedArgs& a, const std::vector<int>& slot_of) {
    const int hidden = e.hidden;
    // A position of -1 marks a slot that no sequence of this call uses.
    std::vector<int32_t> pos(size_t(e.n_slots), -1);
    std::fill(e.hidden_stage.begin(), e.hidden_stage.end(), 0.0f);
    std::fill(e.pos_stage.begin(), e.pos_stage.end(), 0);
    // Every slot first points at the spare region, with its own row there, so idle slots never
    // touch stored positions or each other's row. With 4 slots, 2 heads and capacity 1024, slot 1,
    // head 1 writes row 8192 + 1024 + 1 = 9217.
    for (int i = 0; i < e.n_slots; ++i)
        for (int h = 0; h < e.n_kv_heads; ++h)
            e.row_stage[size_t(i * e.n_kv_heads + h)] = e.row(e.n_slots, h, 0) + i;
    const float* x = static_cast<const float*>(a.hidden);
    for (int s = 0; s < a.n_seqs; ++s) {
        const int i = slot_of[size_t(s)], p = a.positions[s];
        pos[size_t(i)] = p;
        e.pos_stage[size_t(i)] = p;
        std::memcpy(&e.hidden_stage[size_t(i) * size_t(hidden)], x + size_t(s) * size_t(hidden),
                    size_t(hidden) * sizeof(float));
        // Active slots are redirected to the row of their own position, once per head.
        for (int h = 0; h < e.n_kv_heads; ++h) e.row_stage[size_t(i * e.n_kv_heads + h)] = e.row(i, h, p);
    }
    vxg::host_read_barrier();
    set_input(e.hidden_in, e.hidden_stage.data(), e.hidden_stage.size() * sizeof(float));
    set_input(e.pos_in, e.pos_stage.data(), e.pos_stage.size() * sizeof(int32_t));
    set_input(e.row_index_in, e.row_stage.data(), e.row_stage.size() * sizeof(int64_t));
    // Masks are staged one kind at a time through the one buffer: each upload completes
    // before the next kind overwrites it.
    const size_t cap = size_t(e.capacity);
    for (const GobMask& m : e.masks) {
        std::fill(e.mask_stage.begin(), e.mask_stage.end(), kMaskHidden);
        for (int i = 0; i < e.n_slots; ++i) {
            uint16_t* row = &e.mask_stage[size_t(i) * cap];
            const int64_t p = pos[size_t(i)];
            if (p < 0) {
                // An idle slot still runs through the softmax, which needs at least one visible
                // column to give a usable result.
                row[0] = kMaskZero;
                continue;
            }
            // The window counts the current token: at position 10 with window 4, columns 7 to 10
            // are visible. Near the start the lower end stops at 0.
            const int64_t lo = m.sliding && m.window > 0 ? std::max<int64_t>(p - m.window + 1, 0) : 0;
            for (int64_t c = lo; c <= std::min<int64_t>(p, e.capacity - 1); ++c) row[c] = kMaskZero;
        }
        ggml_backend_tensor_set(m.input, e.mask_stage.data(), 0, e.mask_stage.size() * sizeof(uint16_t));
    }
}

void read_results(GobEntry& e, const BatchedArgs& a, const std::vector<int>& slot_of) {
    const bool tokens_in_graph = a.out_tokens && e.argmax_in_graph;
    ggml_backend_t backend = vxg::active_backend();
    // A call that wants neither logits nor tokens reads nothing and so does not wait for the
    // device here.
    if (a.want_logits || (a.out_tokens && !e.argmax_in_graph) || tokens_in_graph) vxg::synchronize_checked(backend);
    // Logits are also fetched when only tokens are wanted but the graph has no argmax node. The
    // rows of all slots come in one transfer.
    if (a.want_logits || (a.out_tokens && !e.argmax_in_graph))
        ggml_backend_tensor_get(e.logits_out, e.logits_stage.data(), 0, e.logits_stage.size() * sizeof(float));
    if (tokens_in_graph)
        ggml_backend_tensor_get(e.argmax_out, e.argmax_stage.data(), 0, e.argmax_stage.size() * sizeof(int32_t));
    vxg::host_read_barrier();
    const size_t vocab = size_t(e.vocab);
    for (int s = 0; s < a.n_seqs; ++s) {
        // Results lie in slot order and are handed back in the order of the call's sequences.
        const int i = slot_of[size_t(s)];
        const float* row = &e.logits_stage[size_t(i) * vocab];
        if (a.logits && a.want_logits)
            std::memcpy(static_cast<float*>(a.logits) + size_t(s) * vocab, row, vocab * sizeof(float));
        if (!a.out_tokens) continue;
        // With fewer than two vocabulary entries the token is 0 and the graph's value is not used.
        if (tokens_in_graph)
            a.out_tokens[s] = e.vocab < 2 ? 0 : e.argmax_stage[size_t(i)];
        else
            gob_argmax_rows(row, 1, e.vocab, &a.out_tokens[s]);
    }
}

int run_entry(GobPool& pool, int entry, const BatchedArgs& a, bool& fallback) {
    GobEntry& e = pool.entries[size_t(entry)];
    // Entries and slots draw stamps from the same rising clock, so a lower stamp always means an
    // earlier use.
    pool.stamps[size_t(entry)] = ++pool.clock;
    GobGuardScope guard;
    std::vector<int> slot_of;
    if (!map_slots(pool, entry, a, slot_of)) {
        fallback = true;
        return vxg::fail(kNoSlot);
    }
    sync_rows(e, a, slot_of);
    stage_inputs(e, a, slot_of);
    if (vxg::graph_compute_profiled(vxg::active_backend(), e.graph, "GPT-OSS batched decode") != GGML_STATUS_SUCCESS) {
        // The slot counts have not been raised yet, so the write-back leaves out the row of the
        // failed run. fallback stays false, which makes this a failed call and not a change of
        // path.
        empty_entry(e);
        e.slots.clear();
        return vxg::fail("GPT-OSS batched decode: arena graph execution failed.");
    }
    read_results(e, a, slot_of);
    for (int s = 0; s < a.n_seqs; ++s) {
        GobSlot& g = e.slots[size_t(slot_of[size_t(s)])];
        // The run added the row at the sequence's position: position 41 makes 42 rows. synced_rows
        // stays behind, which is how a later flush knows that the host lacks this row.
        g.arena_rows = int64_t(a.positions[s]) + 1;
        g.stamp = ++pool.clock;
    }
    return vxg::succeed();
}

}  // namespace

int gob_decode_batched_arena(const BatchedArgs& a, bool& fallback) {
    fallback = false;
    // Tested before the lock is taken, and no error text is set, as the call is merely passed on
    // to the other path.
    if (!uniform_layers(a)) {
        fallback = true;
        return 0;
    }
    const int64_t rows = a.rows();
    const int n_slots = slot_count(a.n_seqs);
    // Held for the whole call, since slots, registry and key/value windows are all read and
    // changed along the way.
    std::lock_guard<std::mutex> lock(kv_mutex());
    GobPool& pool = g_gob_pools[vxg::g_active_rank];
    bool rebuild = false;
    int64_t capacity = 0;
    const int entry = choose_entry(pool, a, n_slots, rows, rebuild, capacity);
    // Idle slots write one row per head past the last slot, at rows up to n_slots - 1.
    if (!gob_spare_region_fits(n_slots, capacity)) {
        fallback = true;
        return vxg::fail("GPT-OSS batched decode: more arena slots than rows per slot.");
    }
    GobEntry& e = pool.entries[size_t(entry)];
    if (rebuild) {
        GobGuardScope guard;
        // The old slots are written back before their memory goes. Their sequences then start with
        // empty slots in the rebuilt entry and are filled again from the host.
        empty_entry(e);
        set_key(e, a, n_slots, capacity);
        // After a failed build the entry is left invalid, so a later call can choose it as a free
        // one.
        if (!gob_build_entry(e, a, fallback)) return 0;
    }
    return run_entry(pool, entry, a, fallback);
}

}  // namespace vxg_gptoss
