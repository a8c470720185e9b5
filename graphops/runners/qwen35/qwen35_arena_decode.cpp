// One greedy step for several Qwen 3.5 sequences on a device arena: checks, the arena
// choice (reuse, growth, rebuild), slot assignment and join, the kept graph's run.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "graphops/qwen35_arena.h"
#include "runners/qwen35/qwen35_arena.h"
#include "runners/qwen35/qwen35_arena_args.h"
#include "runners/qwen35/qwen35_arena_build.h"
#include "runners/shared/arena_host_source.h"
#include "runners/shared/arena_mask.h"
#include "runners/qwen35/qwen35_decode_check.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/decode_input.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg_q35arena {

namespace {

constexpr const char* kLabel = "Qwen3.5 arena batched decode";

// Sets the last error under the common label and returns 0, the failure value of check.
int refuse(const char* what) { return vxg::fail(std::string(kLabel) + ": " + what); }

bool any_null(std::initializer_list<const void*> list) {
    for (const void* p : list)
        if (!p) return true;
    return false;
}

// Returns 1 if the step can run, else 0 with the last error set. It changes no arena, so a refused
// call leaves the pool as it was. The order matters: pointers are tested before they are read, and
// counts before they bound a loop.
int check(const QabArgs& q) {
    const vxg_q35::Q35DecodeArgs& a = q.d;
    const int type = vxg::g_backend_type.load();
    if (type != vxg::kBackendMetal && type != vxg::kBackendCuda) return refuse("requires CUDA or Metal.");
    // Lanes are a power of two at least n_seqs, held in an int.
    if (!a.layers || a.n_layers < 1 || q.n_seqs < 2 || q.n_seqs > (1 << 30) ||
        any_null({q.token_ids, q.positions, q.k_caches, q.v_caches, q.conv_states, q.ssm_states, q.state_from_host,
                  q.cache_rows}))
        return refuse("invalid arguments.");
    // Tested before other descriptor fields are read: with a different struct size, the fields and
    // the step from one layer to the next would be misplaced.
    if (a.layers[0].struct_size != int32_t(sizeof(VXGgmlQwen35LayerDesc))) return refuse("descriptor size mismatch.");
    // The table pointer may be missing in hidden mode, but tok_embd_rows is needed there too, as
    // the token ids are range-checked against it. At least one of logits and out_tokens must be
    // given.
    if (a.n_vocab < 1 || !a.lm_head || !a.output_norm || a.n_embd < 1 || (!a.tok_embd && !q.hidden_mode()) ||
        a.tok_embd_rows < 1 || (!a.logits && !q.out_tokens) || (q.return_logits && !a.logits))
        return refuse("folded lm_head + token embedding required.");
    if (a.kv_type != GGML_TYPE_F32 && a.kv_type != GGML_TYPE_F16 && a.kv_type != GGML_TYPE_Q8_0 &&
        a.kv_type != GGML_TYPE_Q4_0)
        return refuse("F32/F16/Q8_0/Q4_0 KV cache only.");
    // The state is sized as head_k_dim squared per head, so the two head dimensions have to agree.
    if (a.d_conv < 2 || a.head_k_dim != a.head_v_dim) return refuse("unsupported GDN geometry.");
    for (int l = 0; l < a.n_layers; ++l) {
        if (a.layers[l].is_moe && a.layers[l].experts_on_host) return refuse("MoE CPU offload not supported (v1).");
        if (a.layers[l].scale2)
            return refuse("per-tensor sidecar scales (NVFP4 scale2) are not applied by the arena graph.");
    }
    if (!q.hidden_mode()) {
        // The type's range is tested before ggml is asked about it, and an out-of-range type gets
        // block 0. A row must be whole blocks: with blocks of 32, an n_embd of 100 leaves 4 over
        // and is refused.
        const int64_t block =
            a.tok_embd_type >= 0 && a.tok_embd_type <= 42 ? ggml_blck_size(ggml_type(a.tok_embd_type)) : 0;
        if (a.tok_embd_type < 0 || a.tok_embd_type > 42 || block < 1 ||
            ggml_type_size(ggml_type(a.tok_embd_type)) == 0 || a.n_embd % block != 0)
            return refuse("bad token embedding type.");
        if (!vxg_q35::q35_table_fits(a)) return refuse("token embedding storage is too small.");
    }
    // A slot is keyed by the first attention layer's key cache, so without such a layer a sequence
    // could not be recognised. The loops below rely on k_cache(0, s) existing.
    if (q.n_attention() == 0) return refuse("no attention layers.");
    // The token goes into row positions[s], so with 256 cache rows position 255 is the last one
    // accepted.
    for (int s = 0; s < q.n_seqs; ++s) {
        if (q.token_ids[s] < 0 || q.token_ids[s] >= a.tok_embd_rows) return refuse("token id out of range.");
        if (q.positions[s] < 0 || q.cache_rows[s] < 1 || q.positions[s] >= q.cache_rows[s])
            return refuse("sequence exceeds its cache rows (no-wrap).");
    }
    for (int s = 0; s < q.n_seqs; ++s)
        if (!q.k_cache(0, s)) return refuse("invalid arguments.");
    // Two sequences on one first cache would share a slot and overwrite each other's rows.
    for (int s = 0; s < q.n_seqs; ++s)
        for (int t = 0; t < s; ++t)
            if (q.k_cache(0, s) == q.k_cache(0, t)) return refuse("duplicate sequence cache.");
    // The records' shapes against the geometry (a ggml assertion otherwise), with the
    // first sequence's buffers in the records' cache and state fields.
    std::vector<VXGgmlQwen35LayerDesc> records(a.layers, a.layers + a.n_layers);
    // The cache arrays are indexed per kind, not per layer, so each kind has its own counter. For
    // kinds 0, 1, 0 the layers take attention caches 0 and 1 and delta-net state 0. The records
    // are copies; the caller's descriptors stay unchanged.
    for (int l = 0, at = 0, dn = 0; l < a.n_layers; ++l) {
        VXGgmlQwen35LayerDesc& d = records[size_t(l)];
        if (d.kind == 0) {
            d.k_cache = q.k_cache(at, 0);
            d.v_cache = q.v_cache(at++, 0);
        } else {
            d.conv_state = static_cast<float*>(q.conv_state(dn, 0));
            d.ssm_state = static_cast<float*>(q.ssm_state(dn++, 0));
        }
    }
    vxg_q35::Q35DecodeArgs shaped = a;
    shaped.layers = records.data();
    shaped.kv_rows = q.cache_rows[0];
    shaped.position = q.positions[0];
    // The head is in the graph whether or not logits are asked for.
    const std::string shape = vxg_q35::q35_decode_shape_refusal(shaped, kLabel, true);
    if (!shape.empty()) return vxg::fail(shape);
    return 1;
}

// The row count is left out on purpose: choose_arena tests the capacity itself, so an entry that
// matches but is too small is grown in place rather than passed over.
bool same_model(const QabEntry& e, const QabArgs& q, int lanes) {
    const vxg_q35::Q35DecodeArgs& a = q.d;
    return e.valid && e.key_norm == a.layers[0].attn_norm && e.lanes == lanes && e.n_layers == a.n_layers &&
           e.n_embd == a.n_embd && e.n_vocab == a.n_vocab && e.head_dim == a.head_dim && e.n_kv_heads == a.n_kv_heads &&
           e.kv_type == a.kv_type && e.hidden_mode == q.hidden_mode();
}

// Type 3: each sequence's attention window, the multiple of 256 above its position
// (capped at its rows), on the lane its slot has in e (or the first lane not yet taken).
std::vector<int> slot_windows(const QabEntry* e, const QabArgs& q, int lanes) {
    // Starting from the entry's own windows makes idle lanes compare equal in choose_arena, so
    // only a moved sequence window forces a rebuild. With 1024 cache rows, position 255 gives (0 +
    // 1) * 256 = 256 and position 256 gives 512.
    std::vector<int> w = e && int(e->windows.size()) == lanes ? e->windows : std::vector<int>(size_t(lanes), 256);
    std::vector<bool> taken(size_t(lanes), false);
    std::vector<int> lane(size_t(q.n_seqs), -1);
    for (int s = 0; s < q.n_seqs && e; ++s)
        for (int i = 0; i < lanes && i < int(e->slots.size()); ++i)
            if (e->slots[size_t(i)].in_use && e->slots[size_t(i)].key == q.k_cache(0, s)) {
                lane[size_t(s)] = i;
                taken[size_t(i)] = true;
            }
    // Sequences without a slot get the lowest lane not taken, in sequence order. assign_slots must
    // reach the same lanes, or a sequence would run under a window computed for another. Lanes of
    // sequences absent from this step count as free, since assign_slots drops them.
    for (int s = 0; s < q.n_seqs; ++s) {
        if (lane[size_t(s)] < 0)
            for (int i = 0; i < lanes && lane[size_t(s)] < 0; ++i)
                if (!taken[size_t(i)]) {
                    lane[size_t(s)] = i;
                    taken[size_t(i)] = true;
                }
        if (lane[size_t(s)] >= 0) w[size_t(lane[size_t(s)])] = qab_window(q.positions[s], q.cache_rows[s]);
    }
    return w;
}

// The arena of the step, built or grown when needed; -1 with the last error set.
int choose_arena(QabPool& pool, const QabArgs& q, int lanes) {
    // Rows are counted from 0, so the highest position plus one: positions 5 and 1023 need 1024
    // rows.
    int64_t needed = 0;
    for (int s = 0; s < q.n_seqs; ++s) needed = std::max<int64_t>(needed, int64_t(q.positions[s]) + 1);
    const bool cuda = vxg::g_backend_type.load() == vxg::kBackendCuda;
    const int64_t step = qab_row_step(cuda);
    int pick = -1;
    for (int i = 0; i < QabPool::kEntries && pick < 0; ++i)
        if (same_model(pool.entries[size_t(i)], q, lanes)) pick = i;
    // On CUDA the windows are fixed in the kept graph, so a changed one needs a rebuild even when
    // the rows still suffice.
    const bool changed =
        cuda && pick >= 0 && slot_windows(&pool.entries[size_t(pick)], q, lanes) != pool.entries[size_t(pick)].windows;
    if (pick >= 0 && pool.entries[size_t(pick)].rows >= needed && !changed) {
        pool.stamps[size_t(pick)] = ++pool.counter;
        return pick;
    }
    // Without a match an invalid entry is used first, then the one with the lowest stamp, which is
    // the least recently used.
    if (pick < 0) {
        for (int i = 0; i < QabPool::kEntries && pick < 0; ++i)
            if (!pool.entries[size_t(i)].valid) pick = i;
        if (pick < 0) {
            pick = 0;
            for (int i = 1; i < QabPool::kEntries; ++i)
                if (pool.stamps[size_t(i)] < pool.stamps[size_t(pick)]) pick = i;
        }
    }
    QabEntry& e = pool.entries[size_t(pick)];
    const int64_t old = e.valid ? e.rows : 0;
    int64_t rows = (needed + step - 1) / step * step;
    // On CUDA a rebuild caused only by a window keeps the row count. Otherwise the size at least
    // doubles, so a growing sequence triggers few rebuilds: with a step of 1024, an old size of
    // 2048 and 2049 rows needed, rounding gives 3072 and doubling 4096.
    if (cuda && old >= needed)
        rows = old;
    else
        rows = std::max(rows, 2 * old);
    // per_slot passes the row count as a 32-bit int. The comma turns refuse's 0 into -1, because 0
    // is a valid entry index.
    if (cuda && rows >= (int64_t(1) << 31)) return refuse("KV arena capacity exceeds supported window indexing."), -1;
    std::vector<int> windows;
    if (cuda) {
        // Lanes past the step's sequences keep their windows; the sequences take lanes 0.. in order.
        windows.assign(size_t(lanes), 256);
        for (int i = q.n_seqs; i < lanes && i < int(e.windows.size()); ++i) windows[size_t(i)] = e.windows[size_t(i)];
        // The rebuild leaves all slots empty, and assign_slots then fills free lanes from 0
        // upwards, so sequence s ends up on lane s.
        for (int s = 0; s < q.n_seqs; ++s)
            windows[size_t(s)] = qab_window(q.positions[s], q.cache_rows[s]);
    }
    // The order is fixed: the flush needs the old tensors and slot records, the release frees the
    // tensors, and the new key replaces the records. The windows must be in place before
    // qab_build, which reads them on CUDA.
    qab_flush_entry(e);
    e.release_graph();
    qab_set_key(e, q, lanes, rows);
    e.windows = windows;
    if (!qab_build(e, q)) return -1;
    pool.stamps[size_t(pick)] = ++pool.counter;
    return pick;
}

// Binds sequence s to the slot by recording its host addresses; no cache data moves here. valid
// starts at 0 and state_loaded false, so the following join loads what the sequence needs. The
// host lists are indexed by attention or delta-net layer, not by model layer.
void claim(QabEntry& e, int entry, int slot, const QabArgs& q, int s) {
    QabSlot& g = e.slots[size_t(slot)];
    g = QabSlot{};
    g.in_use = true;
    g.key = q.k_cache(0, s);
    g.host_rows = q.cache_rows[s];
    for (int a = 0; a < q.n_attention(); ++a) {
        g.k_hosts.push_back(q.k_cache(a, s));
        g.v_hosts.push_back(q.v_cache(a, s));
    }
    for (int d = 0; d < q.n_delta(); ++d) {
        g.conv_hosts.push_back(q.conv_state(d, s));
        g.ssm_hosts.push_back(q.ssm_state(d, s));
    }
    // Every non-null address leads back to this entry and slot, which lets a later step find a
    // sequence that another arena still holds.
    QabRegistry& registry = qab_registry(vxg::g_active_rank);
    for (const auto* list : {&g.k_hosts, &g.v_hosts, &g.conv_hosts, &g.ssm_hosts})
        for (const void* p : *list)
            if (p) registry[p] = {entry, slot};
}

// Fills slot_of with the lane of each sequence. Sequences already here keep their lanes, slots of
// absent ones are written back and dropped, copies held by other arenas are written back, and the
// remaining sequences get free lanes.
bool assign_slots(QabPool& pool, int entry, const QabArgs& q, std::vector<int>& slot_of) {
    QabEntry& e = pool.entries[size_t(entry)];
    const int n = q.n_seqs;
    slot_of.assign(size_t(n), -1);
    std::vector<bool> taken(e.slots.size(), false);
    for (int s = 0; s < n; ++s)
        for (int i = 0; i < e.lanes; ++i)
            if (e.slots[size_t(i)].in_use && e.slots[size_t(i)].key == q.k_cache(0, s)) {
                slot_of[size_t(s)] = i;
                taken[size_t(i)] = true;
                break;
            }
    // Afterwards the slots still in use all belong to this step. As there are at least as many
    // lanes as sequences, the new ones find room.
    for (int i = 0; i < e.lanes; ++i)
        if (!taken[size_t(i)]) qab_flush_and_drop_slot(e, i);
    QabRegistry& registry = qab_registry(vxg::g_active_rank);
    // A sequence may still live in another entry, for example a 2-lane arena when a third sequence
    // makes this step use 4 lanes. Its device-only rows must reach the host before join reads them
    // from there.
    for (int s = 0; s < n; ++s) {
        if (slot_of[size_t(s)] >= 0) continue;
        auto it = registry.find(q.k_cache(0, s));
        if (it == registry.end()) continue;
        // The pair is copied, not referenced, because dropping the slot also forgets its registry
        // entries.
        const auto [held_entry, held_slot] = it->second;
        qab_flush_and_drop_slot(pool.entries[size_t(held_entry)], held_slot);
    }
    for (int s = 0; s < n; ++s) {
        if (slot_of[size_t(s)] >= 0) continue;
        int pick = -1;
        for (int i = 0; i < e.lanes && pick < 0; ++i)
            if (!e.slots[size_t(i)].in_use) pick = i;
        // Second choice is the slot with the oldest stamp; lanes given out in this step are passed
        // over, so no sequence of the step loses its slot.
        for (int i = 0; i < e.lanes && pick < 0; ++i) {
            if (taken[size_t(i)]) continue;
            pick = i;
            for (int j = i + 1; j < e.lanes; ++j)
                if (!taken[size_t(j)] && e.slots[size_t(j)].stamp < e.slots[size_t(pick)].stamp) pick = j;
        }
        if (pick < 0) {
            refuse("no free arena slot.");
            return false;
        }
        // Must precede claim, which overwrites the record with the host addresses a write-back
        // needs.
        qab_flush_and_drop_slot(e, pick);
        claim(e, entry, pick, q, s);
        slot_of[size_t(s)] = pick;
        taken[size_t(pick)] = true;
    }
    return true;
}

// Brings slot's rows up to position p and loads its states when needed.
bool join(QabEntry& e, int slot, const QabArgs& q, int s, std::vector<uint8_t>& staging) {
    QabSlot& g = e.slots[size_t(slot)];
    const int64_t p = q.positions[s];
    // The sequence went back. A recurrent state cannot be stepped backwards, so rows and states
    // are both read again from the host: with 10 valid rows and position 7, rows 0 to 6 are
    // reloaded.
    if (p < g.valid) {
        g.valid = g.synced = 0;
        g.state_loaded = g.dirty = false;
    }
    bool joined = false;
    // A sequence that simply continues has p equal to valid and copies nothing; a new one at
    // position 100 brings in rows 0 to 99.
    if (p > g.valid) {
        // n is the byte length of one head's missing rows, which lie together. For Q8_0 and a
        // head_dim of 64 a row is 68 bytes, so 100 rows make 6800.
        const size_t r = e.row_bytes(), n = size_t(p - g.valid) * r;
        const size_t whole = r * size_t(e.n_kv_heads) * size_t(g.host_rows);
        staging.resize(n);
        size_t a = 0;
        for (int l = 0; l < e.n_layers; ++l) {
            if (!e.k_arena[size_t(l)]) continue;
            const void* hosts[2] = {g.k_hosts[a], g.v_hosts[a]};
            ggml_tensor* arenas[2] = {e.k_arena[size_t(l)], e.v_arena[size_t(l)]};
            for (int kv = 0; kv < 2; ++kv)
                for (int h = 0; h < e.n_kv_heads; ++h) {
                    // Host and arena space their heads differently, by host_rows and by the
                    // arena's rows. With 512 host rows, 1024 arena rows and 4 heads, row 5 of head
                    // 2 in slot 1 is host row 2 * 512 + 5 = 1029 and arena row 4096 + 2048 + 5 =
                    // 6149.
                    const size_t offset = size_t(g.valid + int64_t(h) * g.host_rows) * r;
                    if (!vxg::arena_read_host_source(hosts[kv], offset, n, whole, staging.data(), false)) {
                        refuse("KV join source read failed.");
                        return false;
                    }
                    ggml_backend_tensor_set(arenas[kv], staging.data(), size_t(e.row(slot, h, g.valid)) * r, n);
                }
            ++a;
        }
        g.valid = g.synced = p;
        joined = true;
    }
    // States on the device are current only if the last step here ended at p. When rows had to be
    // joined, the sequence advanced elsewhere, so its states are read again as well.
    if (g.state_loaded && !joined) return true;
    const bool host_only = q.state_from_host[s] != 0;
    size_t d = 0;
    for (int l = 0; l < e.n_layers; ++l) {
        if (!e.conv_arena[size_t(l)]) continue;
        // One buffer serves both kinds of state, so it takes the larger size.
        staging.resize(std::max(e.conv_bytes(), e.state_bytes()));
        if (!vxg::arena_read_host_source(g.conv_hosts[d], 0, e.conv_bytes(), e.conv_bytes(), staging.data(), host_only)) {
            refuse("conv state join read failed.");
            return false;
        }
        // Slots lie back to back: with 3 steps of 1000 channels a state takes 4 * 3 * 1000 = 12000
        // bytes, and slot 2 starts at byte 24000.
        ggml_backend_tensor_set(e.conv_arena[size_t(l)], staging.data(), size_t(slot) * e.conv_bytes(), e.conv_bytes());
        if (!vxg::arena_read_host_source(g.ssm_hosts[d], 0, e.state_bytes(), e.state_bytes(), staging.data(), host_only)) {
            refuse("delta state join read failed.");
            return false;
        }
        ggml_backend_tensor_set(e.ssm_arena[size_t(l)], staging.data(), size_t(slot) * e.state_bytes(),
                                e.state_bytes());
        ++d;
    }
    // Set after the last layer, so a new slot whose read failed partway loads its states again on
    // the next attempt.
    g.state_loaded = true;
    return true;
}

void stage_inputs(QabEntry& e, const QabArgs& q, const std::vector<int>& slot_of) {
    const int L = e.lanes;
    // -1 marks a lane without a sequence; real positions replace it below.
    std::vector<int64_t> mask_pos(size_t(L), -1);
    // The staging buffers persist between steps, so a lane that is idle now may still hold an
    // earlier token or row.
    std::fill(e.tok_stage.begin(), e.tok_stage.end(), 0);
    std::fill(e.pos_stage.begin(), e.pos_stage.end(), 0);
    std::fill(e.rows_stage.begin(), e.rows_stage.end(), 0.0f);
    // Every lane first points at the scratch slot, at its own row i, so idle lanes touch no
    // sequence and do not collide. With 2 lanes, 1024 rows and 4 heads, lane 1 and head 2 go to
    // row 8192 + 2048 + 1 = 10241.
    for (int i = 0; i < L; ++i)
        for (int h = 0; h < e.n_kv_heads; ++h) e.index_stage[size_t(i * e.n_kv_heads + h)] = e.row(L, h, i);
    for (int s = 0; s < q.n_seqs; ++s) {
        const int i = slot_of[size_t(s)], p = q.positions[s];
        e.tok_stage[size_t(i)] = q.token_ids[s];
        if (e.hidden_mode)
            std::memcpy(&e.rows_stage[size_t(i) * size_t(e.n_embd)], q.hidden_rows + size_t(s) * size_t(e.n_embd),
                        size_t(e.n_embd) * sizeof(float));
        // Only the rotary embedding uses the separate position; the cache row and the mask always
        // follow p.
        e.pos_stage[size_t(i)] = q.rope_positions ? q.rope_positions[s] : p;
        for (int h = 0; h < e.n_kv_heads; ++h) e.index_stage[size_t(i * e.n_kv_heads + h)] = e.row(i, h, p);
        mask_pos[size_t(i)] = p;
    }
    // The uploads below are asynchronous and read from the entry's own staging vectors, which
    // outlive this function, unlike the local mask_pos.
    vxg::host_read_barrier();
    if (e.hidden_mode)
        vxg::decode_input_set_async(e.rows_in, e.rows_stage.data(), e.rows_stage.size() * sizeof(float));
    else
        vxg::decode_input_set_async(e.tok_in, e.tok_stage.data(), e.tok_stage.size() * sizeof(int32_t));
    vxg::decode_input_set_async(e.pos_in, e.pos_stage.data(), e.pos_stage.size() * sizeof(int32_t));
    vxg::decode_input_set_async(e.index_in, e.index_stage.data(), e.index_stage.size() * sizeof(int64_t));
    vxg::q4ab_fill_mask(e.mask_stage, e.rows, L, mask_pos.data());
    vxg::decode_input_set_async(e.mask_in, e.mask_stage.data(), e.mask_stage.size() * sizeof(uint16_t));
}

void read_results(QabEntry& e, const QabArgs& q, const std::vector<int>& slot_of) {
    // Without argmax on the device the token is chosen here, which needs the logits even if the
    // caller did not ask for them.
    const bool host_argmax = q.out_tokens && !e.device_argmax;
    if (q.return_logits || host_argmax)
        vxg::finalize_compute_with_download(e.logits_out, e.logits_stage.data(), e.logits_stage.size() * sizeof(float));
    if (q.out_tokens && e.device_argmax)
        vxg::finalize_compute_with_download(e.argmax_out, e.argmax_stage.data(),
                                            e.argmax_stage.size() * sizeof(int32_t));
    vxg::host_read_barrier();
    const size_t vocab = size_t(e.n_vocab);
    for (int s = 0; s < q.n_seqs; ++s) {
        // Results are ordered by lane, the outputs by sequence. If slot_of is {1, 0}, the logits
        // of sequence 0 start at 1 * vocab.
        const int i = slot_of[size_t(s)];
        const float* row = &e.logits_stage[size_t(i) * vocab];
        if (q.d.logits && q.return_logits) std::memcpy(q.d.logits + size_t(s) * vocab, row, vocab * sizeof(float));
        if (!q.out_tokens) continue;
        if (e.device_argmax) {
            q.out_tokens[s] = e.argmax_stage[size_t(i)];
            continue;
        }
        // The strict comparison keeps the lowest token id on a tie.
        int best = 0;
        for (int v = 1; v < e.n_vocab; ++v)
            if (row[v] > row[best]) best = v;
        q.out_tokens[s] = best;
    }
}

// Returns 0 when slot assignment or a join fails before the graph runs, and -1 when the graph
// itself fails.
int step(QabPool& pool, int entry, const QabArgs& q) {
    QabEntry& e = pool.entries[size_t(entry)];
    std::vector<int> slot_of;
    if (!assign_slots(pool, entry, q, slot_of)) return 0;
    std::vector<uint8_t> staging;
    for (int s = 0; s < q.n_seqs; ++s)
        if (!join(e, slot_of[size_t(s)], q, s, staging)) return 0;
    stage_inputs(e, q, slot_of);
    if (vxg::graph_compute_profiled(vxg::active_backend(), e.graph, kLabel) != GGML_STATUS_SUCCESS) {
        // The failed step's states are not current; rows joined before it are.
        for (int s = 0; s < q.n_seqs; ++s) e.slots[size_t(slot_of[size_t(s)])].dirty = false;
        // valid has not been advanced yet, so the flush covers rows below each position and not
        // the one the failed step was writing. It must come before the release frees the tensors.
        // With the slots cleared, the next step joins every sequence from its host buffers.
        qab_flush_entry(e);
        e.release_graph();
        e.slots.clear();
        vxg::fail("Qwen3.5 arena batched decode: graph execution failed.");
        return -1;
    }
    read_results(e, q, slot_of);
    // Only a successful run moves the slots on. Row positions[s] is now valid, but synced stays
    // behind, which marks the row as device-only. dirty says the same of the states.
    for (int s = 0; s < q.n_seqs; ++s) {
        QabSlot& g = e.slots[size_t(slot_of[size_t(s)])];
        g.valid = int64_t(q.positions[s]) + 1;
        g.dirty = true;
        g.stamp = ++pool.counter;
    }
    return vxg::succeed();
}

// The backend must exist before check asks for its type. The lock then covers the choice of arena,
// the joins, the run and the readback, as all of them use shared pool state.
int decode_batched(const QabArgs& q) {
    if (!vxg::ensure_backend()) return 0;
    if (!check(q)) return 0;
    std::lock_guard<std::mutex> lock(qab_mutex());
    QabGuardScope guard;
    QabPool& pool = qab_pool(vxg::g_active_rank);
    // Rounding lanes up to a power of two lets nearby batch sizes share an arena: 3 and 4
    // sequences both use 4 lanes, while 5 use 8.
    const int entry = choose_arena(pool, q, qab_lanes(q.n_seqs));
    if (entry < 0) return 0;
    return step(pool, entry, q);
}

int run(const QabArgs& q) {
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 arena batched decode."}, 0,
        [&] { return decode_batched(q); });
}

// Stores the pointers without copying what they point to, so the caller's arrays must stay alive
// for the whole call. hidden_rows is left null, which means token input.
QabArgs make_args(const VXGgmlQwen35LayerDesc* layers, int n_layers, int n_seqs, const int32_t* token_ids,
                  const int32_t* positions, const int32_t* rope_positions, void* const* k_caches, void* const* v_caches,
                  void* const* conv_states, void* const* ssm_states, const int32_t* state_from_host,
                  const int32_t* cache_rows, const vxg_q35::Q35ModelShape& shape, float* logits, int n_vocab,
                  const void* lm_head, int lm_head_type, int64_t lm_head_ne0, int64_t lm_head_ne1,
                  int64_t lm_head_bytes, const float* output_norm, const void* tok_embd, int tok_embd_type,
                  int64_t n_embd, int64_t tok_embd_rows, int64_t tok_embd_bytes, int32_t* out_tokens,
                  int return_logits) {
    QabArgs q;
    vxg_q35::Q35DecodeArgs& a = q.d;
    a.layers = layers;
    a.n_layers = n_layers;
    a.set_shape(shape);
    a.set_head(logits, n_vocab, lm_head, lm_head_type, lm_head_ne0, lm_head_ne1, lm_head_bytes, output_norm);
    a.tok_embd = tok_embd;
    a.tok_embd_type = tok_embd_type;
    // A size that does not fit an int becomes 0, which check refuses; a plain cast would turn
    // 4294967297 into 1.
    a.n_embd = n_embd >= 1 && n_embd <= INT32_MAX ? int(n_embd) : 0;
    a.tok_embd_ne0 = n_embd;
    a.tok_embd_rows = tok_embd_rows;
    a.tok_embd_bytes = tok_embd_bytes;
    q.n_seqs = n_seqs;
    q.token_ids = token_ids;
    q.positions = positions;
    q.rope_positions = rope_positions;
    q.k_caches = k_caches;
    q.v_caches = v_caches;
    q.conv_states = conv_states;
    q.ssm_states = ssm_states;
    q.state_from_host = state_from_host;
    q.cache_rows = cache_rows;
    q.out_tokens = out_tokens;
    q.return_logits = return_logits;
    return q;
}

}  // namespace

}  // namespace vxg_q35arena

// Shared by both exports so that their signatures cannot drift apart. The unnamed int is accepted
// and ignored, but it holds a place in the argument order callers depend on.
#define Q35_ARENA_PARAMS                                                                                               \
    const VXGgmlQwen35LayerDesc *layers, int n_layers, int n_seqs, const int32_t *token_ids, const int32_t *positions, \
        const int32_t *rope_positions, void *const *k_caches, void *const *v_caches, void *const *conv_states,         \
        void *const *ssm_states, const int32_t *state_from_host, const int32_t *cache_rows, int n_heads,               \
        int n_kv_heads, int head_dim, int n_rot, int rope_mode, int kv_type, int d_conv, int head_k_dim,               \
        int head_v_dim, int n_k_heads, int n_v_heads, float eps, float freq_base, float freq_scale, int n_expert,      \
        int n_expert_used, int n_ff_exp, int, int norm_topk, float expert_weights_scale, float *logits, int n_vocab,   \
        const void *lm_head, int lm_head_type, int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes,        \
        const float *output_norm, const void *tok_embd, int tok_embd_type, int64_t n_embd, int64_t tok_embd_rows,      \
        int64_t tok_embd_bytes, int32_t *out_tokens, int return_logits

// The braced list fills the model shape by position, so its order must follow that type's fields.
// Many neighbours share a type, and swapping two of them would still compile.
#define Q35_ARENA_ARGS                                                                                                \
    vxg_q35arena::make_args(                                                                                          \
        layers, n_layers, n_seqs, token_ids, positions, rope_positions, k_caches, v_caches, conv_states, ssm_states,  \
        state_from_host, cache_rows,                                                                                  \
        {n_heads,    n_kv_heads,          head_dim,  0,   n_rot,     rope_mode,  kv_type,  d_conv,        head_k_dim, \
         head_v_dim, n_k_heads,           n_v_heads, eps, freq_base, freq_scale, n_expert, n_expert_used, n_ff_exp,   \
         norm_topk,  expert_weights_scale},                                                                           \
        logits, n_vocab, lm_head, lm_head_type, lm_head_ne0, lm_head_ne1, lm_head_bytes, output_norm, tok_embd,       \
        tok_embd_type, n_embd, tok_embd_rows, tok_embd_bytes, out_tokens, return_logits)

extern "C" int VXGgml_Qwen35ArenaDecodeBatched(Q35_ARENA_PARAMS) { return vxg_q35arena::run(Q35_ARENA_ARGS); }

extern "C" int VXGgml_Qwen35ArenaDecodeBatchedHidden(Q35_ARENA_PARAMS, const float* hidden_rows) {
    vxg_q35arena::QabArgs q = Q35_ARENA_ARGS;
    // A null pointer would leave hidden_mode() false and silently run the token variant, so it is
    // refused here.
    if (!hidden_rows)
        return vxg::guarded_entry(
            vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 arena batched decode."}, 0,
            [] { return vxg::fail("Qwen3.5 arena batched decode: host embedding rows missing."); });
    q.hidden_rows = hidden_rows;
    return vxg_q35arena::run(q);
}
