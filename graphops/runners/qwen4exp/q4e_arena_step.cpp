/*
 * Runs one decode step for a batch of sequences that share an arena entry, with one graph and a
 * slot for each sequence. q4ab_step maps the sequences to slots, lets a Joiner copy in the rows
 * and states a slot lacks, stages inputs and plans, computes, and hands the results back. slot_of
 * links batch order to slot order through all of these stages. Old holders must be flushed before
 * a slot is claimed, and joins must end before the graph runs. In a slot, valid counts the rows
 * the arena holds and synced those the host has too.
 */
#include "runners/qwen4exp/q4e_arena_step.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "runners/qwen4exp/q4e_devs.h"
#include "runners/qwen4exp/q4e_qsa_plan.h"
#include "runners/qwen4exp/q4e_span_trace.h"
#include "runners/shared/arena_host_source.h"
#include "runners/shared/arena_mask.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/decode_input.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/buffer_placement.h"

namespace vxg::q4e {

namespace {

constexpr const char* kTag = "qwen4exp arena batched decode";

int refuse(const char* what) { return fail(std::string(kTag) + ": " + what); }

uint8_t* at(ggml_tensor* t, size_t offset) { return static_cast<uint8_t*>(t->data) + offset; }

// The slot's former holder must already be dropped, as the reset to Q4abSlot{} forgets it. Key,
// value, conv and delta hosts are packed by a running number within their kind, while qsa_hosts
// has a place for each layer, null where there is no index. Registering comes last, when the host
// pointers are filled in.
void claim(Q4abEntry& e, int entry, int slot, const Q4abCall& c, int i) {
    Q4abSlot& s = e.slots[size_t(slot)];
    s = Q4abSlot{};
    s.in_use = true;
    s.key = c.sequence_key(i);
    s.host_rows = c.cache_rows[i];
    s.attn_records = c.seq_attn[i];
    s.gdn_records = c.seq_gdn[i];
    if (c.ple) {
        s.ple_record = c.seq_ple[i];
        s.ple_host = c.ple_states[i];
    }
    for (int a = 0; a < c.n_attention(); ++a) {
        s.k_hosts.push_back(c.key_cache(a, i));
        s.v_hosts.push_back(c.value_cache(a, i));
    }
    for (int g = 0; g < c.n_gdn(); ++g) {
        s.conv_hosts.push_back(c.conv_state(g, i));
        s.delta_hosts.push_back(c.delta_state(g, i));
    }
    s.qsa_hosts.assign(size_t(c.layers), nullptr);
    for (int l = 0; l < c.layers; ++l)
        if (e.qsa_index[size_t(l)] && c.qsa && c.qsa[i]) s.qsa_hosts[size_t(l)] = c.qsa[i][l].index_cache;
    q4ab_register_slot(s, entry, slot);
}

// The batch's slots: kept ones found by key, the others claimed; every other sequence the
// entry held, and a stale slot of a batch sequence elsewhere, written back first.
bool map_slots(Q4abPool& pool, int entry, const Q4abCall& c, std::vector<int>& slot_of) {
    Q4abEntry& e = pool.entries[size_t(entry)];
    const int N = c.N, slots = int(e.slots.size());
    slot_of.assign(size_t(N), -1);
    std::vector<bool> mapped(size_t(slots), false);
    for (int i = 0; i < N; ++i)
        for (int k = 0; k < slots; ++k)
            if (e.slots[size_t(k)].in_use && e.slots[size_t(k)].key == c.sequence_key(i)) {
                slot_of[size_t(i)] = k;
                mapped[size_t(k)] = true;
                break;
            }
    for (int k = 0; k < slots; ++k)
        if (!mapped[size_t(k)]) q4ab_flush_and_drop_slot(e, k);
    // A sequence new to this entry may still be held by another one on this rank; its rows have to
    // reach the host now, because the new slot is filled from there.
    Q4abRegistry& registry = q4ab_registry(g_active_rank);
    for (int i = 0; i < N; ++i) {
        if (slot_of[size_t(i)] >= 0) continue;
        auto it = registry.find(c.sequence_key(i));
        if (it == registry.end()) continue;
        // Copied, not referenced, because dropping the slot may erase the map node behind it.
        const auto [held_entry, held_slot] = it->second;
        q4ab_flush_and_drop_slot(pool.entries[size_t(held_entry)], held_slot);
    }
    for (int i = 0; i < N; ++i) {
        if (slot_of[size_t(i)] >= 0) continue;
        int pick = -1;
        for (int k = 0; k < slots && pick < 0; ++k)
            if (!e.slots[size_t(k)].in_use) pick = k;
        // Used when no free slot was found; it takes the unmapped slot stepped longest ago, so of
        // stamps 12, 9 and 15 it picks 9.
        for (int k = 0; k < slots && !(pick >= 0 && !e.slots[size_t(pick)].in_use); ++k)
            if (!mapped[size_t(k)] && (pick < 0 || e.slots[size_t(k)].stamp < e.slots[size_t(pick)].stamp)) pick = k;
        if (pick < 0) return refuse("no free arena slot."), false;
        q4ab_flush_and_drop_slot(e, pick);
        claim(e, entry, pick, c, i);
        slot_of[size_t(i)] = pick;
        mapped[size_t(pick)] = true;
    }
    return true;
}

// Host bytes into a resident buffer at offset, through a byte tensor placed there.
bool seed(Q4eSeqStateEntry& r, size_t offset, const void* host, size_t bytes) {
    ContextHandle ctx(ggml_init({4 * ggml_tensor_overhead(), nullptr, true}));
    if (!ctx) return false;
    ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, int64_t(bytes));
    uint8_t* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(r.buffer));
    if (!place_tensor(r.buffer, t, base + offset)) return false;
    ggml_backend_tensor_set(t, host, 0, bytes);
    return true;
}

// Brings slots level with their sequences before the step. One Joiner serves the whole batch, so
// the staging memory is reused and the backend is synchronized at most once, before the first
// resident state is copied.
struct Joiner {
    Q4abEntry& e;
    const Q4abCall& c;
    std::vector<uint8_t> staging;
    bool synced_once = false;

    void sync_once() {
        if (!synced_once) synchronize_checked(active_backend());
        synced_once = true;
    }

    // Copies rows from up to, not including, p out of the host caches. Those are laid out head
    // after head, host_rows rows each: with from 3, p 5, host_rows 100 and 64-byte rows, head 2 is
    // read at (3 + 200) * 64 = 12992 for 128 bytes. The index a counts just the layers that have a
    // key tensor, matching the packed k_hosts and v_hosts.
    bool rows(int slot, int i, int64_t from, int64_t p) {
        Q4abSlot& s = e.slots[size_t(slot)];
        const size_t r = e.row_bytes(), n = size_t(p - from) * r;
        const size_t whole = r * size_t(c.Hkv) * size_t(s.host_rows);
        staging.resize(n);
        size_t a = 0;
        for (int l = 0; l < c.layers; ++l) {
            if (!e.k[size_t(l)]) continue;
            const void* hosts[2] = {s.k_hosts[a], s.v_hosts[a]};
            ggml_tensor* arenas[2] = {e.k[size_t(l)], e.v[size_t(l)]};
            for (int kv = 0; kv < 2; ++kv)
                for (int h = 0; h < c.Hkv; ++h) {
                    const size_t offset = size_t(from + int64_t(h) * s.host_rows) * r;
                    if (!arena_read_host_source(hosts[kv], offset, n, whole, staging.data(), false))
                        return refuse("KV join source read failed."), false;
                    ggml_backend_tensor_set(arenas[kv], staging.data(), size_t(e.row(slot, h, from)) * r, n);
                }
            ++a;
        }
        return true;
    }

    // One resident state into the slot's regions: device to device when valid, else
    // seeded from the host into both.
    struct Part {
        ggml_tensor* arena;
        size_t arena_at, resident_at, bytes;
        const void* host;
    };
    int state(const void* holder, size_t need, const std::vector<Part>& parts, const char* missing,
              const char* copy_failed, const char* seed_failed) {
        Q4eSeqStateEntry* r = q4e_seq_state_find(holder);
        if (!r || r->bytes < need) return refuse(missing);
        sync_once();
        uint8_t* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(r->buffer));
        for (const Part& p : parts) {
            if (!p.bytes) continue;
            if (r->valid) {
                if (!q4ab_dev_copy(r->buffer, base + p.resident_at, e.buffer, at(p.arena, p.arena_at), p.bytes))
                    return refuse(copy_failed);
                continue;
            }
            if (!p.host || !seed(*r, p.resident_at, p.host, p.bytes)) return refuse(seed_failed);
            ggml_backend_tensor_set(p.arena, p.host, p.arena_at, p.bytes);
        }
        // Set after the whole loop, so a seed that fails midway leaves the state invalid and the
        // next join seeds it again from the host.
        r->valid = true;
        return 1;
    }

    int states(int slot, int i, int64_t p) {
        Q4abSlot& s = e.slots[size_t(slot)];
        size_t g = 0;
        const size_t conv = e.conv_bytes(), padded = e.conv_padded(), delta = e.delta_bytes();
        for (int l = 0; l < c.layers; ++l) {
            if (!e.conv[size_t(l)]) continue;
            // Both states share one resident buffer, found by the conv host address, with delta
            // after the padded conv: a conv of 100 bytes padded to 128 puts delta at byte 128. The
            // arena tensors use unpadded strides, so there slot 2 has its conv at byte 200.
            const std::vector<Part> parts = {
                {e.conv[size_t(l)], size_t(slot) * conv, 0, conv, s.conv_hosts[g]},
                {e.delta[size_t(l)], size_t(slot) * delta, padded, delta, s.delta_hosts[g]}};
            if (!state(s.conv_hosts[g], padded + delta, parts,
                       "recurrent state not resident (prefill must run through the span).", "GDN join copy failed.",
                       "state seed upload failed."))
                return 0;
            ++g;
        }
        if (e.ple_state && s.ple_host && e.ple_bytes()) {
            const size_t bytes = e.ple_bytes();
            if (!state(s.ple_host, bytes, {{e.ple_state, size_t(slot) * bytes, 0, bytes, s.ple_host}},
                       "PLE state not resident (prefill must run through the span).", "PLE join copy failed.",
                       "PLE seed upload failed."))
                return 0;
        }
        for (int l = 0; l < c.layers; ++l) {
            if (!e.qsa_index[size_t(l)]) continue;
            if (!index_rows(slot, l, c.qsa[i][l], p)) return 0;
        }
        return 1;
    }

    // Each slot has row_capacity index rows in the arena: with 16-byte rows and a capacity of 512,
    // slot 2 starts at 2 * 16 * 512 = 16384. Only the first p rows go there, whereas seeding puts
    // the whole host index into the resident buffer, even at p = 0.
    int index_rows(int slot, int l, const VXGgmlQwen4ExpQsaArgs& q, int64_t p) {
        const size_t row = e.index_row_bytes(l), bytes = row * size_t(p);
        ggml_tensor* index = e.qsa_index[size_t(l)];
        const size_t slot_at = size_t(slot) * row * size_t(e.row_capacity);
        Q4eSeqStateEntry* r = q4e_seq_state_find(q.index_cache);
        if (!r || r->bytes < bytes) return fail("qwen4exp arena: QSA state not resident");
        sync_once();
        if (!r->valid) {
            if (!seed(*r, 0, q.index_cache, size_t(q.index_cache_bytes))) return fail("qwen4exp arena: QSA seed bind failed");
            if (bytes) ggml_backend_tensor_set(index, q.index_cache, slot_at, bytes);
            r->valid = true;
            return 1;
        }
        if (bytes && !q4ab_dev_copy(r->buffer, ggml_backend_buffer_get_base(r->buffer), e.buffer, at(index, slot_at),
                                    bytes))
            return fail("qwen4exp arena: QSA join copy failed");
        return 1;
    }

    int run(int slot, int i) {
        Q4abSlot& s = e.slots[size_t(slot)];
        const int64_t p = c.positions[i];
        // A sequence that went back, say to p 6 with valid 10, starts over from row 0, because its
        // recurrent states already contain the later tokens and cannot be cut short as rows can.
        if (p < int64_t(s.valid)) {
            s.valid = 0;
            s.synced = 0;
            s.dirty = false;
        }
        // A slot that starts over takes its states whatever rows it still needs: the
        // slot's regions hold another sequence's (or none).
        const bool fresh = s.valid == 0;
        if (p == int64_t(s.valid) && !fresh) return 1;
        // With valid 5 and p 8, rows 5, 6 and 7 are read and then the states replaced. A fresh
        // slot at p 0 needs no rows but still loads its states.
        if (p > int64_t(s.valid) && !rows(slot, i, int64_t(s.valid), p)) return 0;
        if (!states(slot, i, p)) return 0;
        s.valid = uint64_t(p);
        s.synced = p;
        return 1;
    }
};

// An input the graph lacks is null, and one that was not allocated has no buffer; both are
// skipped. The upload may still be running on return, so data has to outlive the call, as the
// entry's staging vectors do.
void set_input(ggml_tensor* t, const void* data, size_t bytes) {
    if (t && t->buffer) decode_input_set_async(t, data, bytes);
}

template <class V>
void set_plan(ggml_tensor* t, const V& v) {
    // The smaller size wins: 20 int32 values for a 64-byte tensor write 64 bytes, and a shorter
    // plan leaves the tensor's tail as it was.
    if (t && t->buffer) ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(v[0])));
}

// Reorders the inputs from batch order to slot order: with slot_of {1, 0} the first sequence's
// token goes to token_stage[1]. Clearing the stages first keeps the last step's values out of
// slots that have no sequence now.
void stage_inputs(Q4abEntry& e, const Q4abCall& c, const std::vector<int>& slot_of) {
    const int N = c.N;
    const size_t H = size_t(c.H);
    // Has N places but is indexed by slot, so slot numbers have to stay below N. A slot without a
    // sequence keeps -1.
    std::vector<int64_t> mask_pos(size_t(N), -1);
    std::fill(e.token_stage.begin(), e.token_stage.end(), 0);
    std::fill(e.rope_stage.begin(), e.rope_stage.end(), 0);
    std::fill(e.cache_stage.begin(), e.cache_stage.end(), 0);
    std::fill(e.embedding_stage.begin(), e.embedding_stage.end(), 0.0f);
    std::fill(e.ple_stage.begin(), e.ple_stage.end(), 0.0f);
    for (int i = 0; i < N; ++i) {
        const size_t k = size_t(slot_of[size_t(i)]);
        e.token_stage[k] = c.tokens[i];
        e.rope_stage[k] = c.rope_positions[i];
        e.cache_stage[k] = c.positions[i];
        mask_pos[k] = c.positions[i];
        if (e.embeddings) std::memcpy(&e.embedding_stage[k * H], c.input_embeddings + size_t(i) * H, H * 4);
        if (e.ple_in) std::memcpy(&e.ple_stage[k * H], c.ple_inputs + size_t(i) * H, H * 4);
    }
    host_read_barrier();
    set_input(e.tokens, e.token_stage.data(), e.token_stage.size() * 4);
    set_input(e.rope_pos, e.rope_stage.data(), e.rope_stage.size() * 4);
    set_input(e.cache_pos, e.cache_stage.data(), e.cache_stage.size() * 8);
    set_input(e.embeddings, e.embedding_stage.data(), e.embedding_stage.size() * 4);
    set_input(e.ple_in, e.ple_stage.data(), e.ple_stage.size() * 4);
    q4ab_fill_mask(e.mask_stage, e.row_capacity, N, mask_pos.data());
    set_input(e.mask, e.mask_stage.data(), e.mask_stage.size() * 2);
}

void stage_plans(Q4abEntry& e, const Q4abCall& c, const std::vector<int>& slot_of) {
    // The inverse of slot_of, with -1 for idle slots: {2, 0} over three slots gives {1, -1, 0}.
    std::vector<int> seq_of(e.slots.size(), -1);
    for (int i = 0; i < c.N; ++i) seq_of[size_t(slot_of[size_t(i)])] = i;
    std::map<std::pair<int, int>, Q4eQsaPlan> plans;
    const int32_t idle[3] = {0, 0, 0};
    for (size_t l = 0; l < e.qsa_inputs.size(); ++l)
        for (size_t k = 0; k < e.qsa_inputs[l].size(); ++k) {
            const Q4eQsaInputs& in = e.qsa_inputs[l][k];
            if (!in.row_blocks || !in.row_blocks->buffer) continue;
            const int i = seq_of[k];
            // Layers with the same block size share a sequence's plan, so it is built once in a
            // step and not again for each layer.
            auto key = std::make_pair(i, int(in.block_size));
            auto it = plans.find(key);
            if (it == plans.end()) {
                const int64_t span = e.row_spans[k];
                it = plans
                         .emplace(key, i < 0 ? q4e_qsa_plan(idle, 1, span, 0, 1, in.block_size)
                                             : q4e_qsa_plan(c.histories[i], c.history_lengths[i], span,
                                                            c.positions[i], 1, in.block_size))
                         .first;
            }
            const Q4eQsaPlan& q = it->second;
            set_plan(in.row_blocks, q.row_blocks);
            set_plan(in.gather, q.gather);
            set_plan(in.block_pos, q.block_pos);
            set_plan(in.query_pos, q.query_pos);
            set_plan(in.bias, q.bias);
        }
}

// Reads the traced tensors in slot order and prints them in batch order. They are numbered two to
// a layer, so k = 5 is printed as l=2 half=1.
void report_trace(Q4abEntry& e, const Q4abCall& c, const std::vector<int>& slot_of) {
    const size_t hn = size_t(e.geometry.hn);
    std::vector<float> values;
    for (size_t k = 0; k < e.traced.size(); ++k) {
        values.resize(hn * size_t(c.N));
        ggml_backend_tensor_get(e.traced[k], values.data(), 0, values.size() * 4);
        for (int i = 0; i < c.N; ++i) {
            const float* row = values.data() + size_t(slot_of[size_t(i)]) * hn;
            double sum = 0;
            for (size_t j = 0; j < hn; ++j) sum += double(row[j]) * row[j];
            std::fprintf(stderr, "[q4e-arena-trace] row=%d pos=%d l=%zu half=%zu l2=%.9e hash=%016llx head=%.9e %.9e\n",
                         i, c.positions[i], k / 2, k % 2, std::sqrt(sum),
                         static_cast<unsigned long long>(q4e_trace_hash(row, hn)), double(row[0]),
                         double(hn > 1 ? row[1] : 0.0f));
        }
    }
}

// Logits are downloaded when the caller wants them or when the argmax has to be found on the host.
// Both stages are in slot order, and the results are written at the sequence's batch index.
void read_outputs(Q4abEntry& e, const Q4abCall& c, const std::vector<int>& slot_of) {
    const bool host_argmax = c.tokens_out && !e.device_argmax;
    if (c.want_logits || host_argmax)
        finalize_compute_with_download(e.logits, e.logits_stage.data(), e.logits_stage.size() * 4);
    if (c.tokens_out && e.device_argmax)
        finalize_compute_with_download(e.argmax, e.argmax_stage.data(), e.argmax_stage.size() * 4);
    host_read_barrier();
    if (!e.traced.empty()) report_trace(e, c, slot_of);
    const size_t vocab = size_t(c.vocabulary());
    for (int i = 0; i < c.N; ++i) {
        const size_t k = size_t(slot_of[size_t(i)]);
        const float* row = &e.logits_stage[k * vocab];
        if (c.logits_out && c.want_logits) std::memcpy(c.logits_out + size_t(i) * vocab, row, vocab * 4);
        if (!c.tokens_out) continue;
        if (e.device_argmax) {
            c.tokens_out[i] = e.argmax_stage[k];
            continue;
        }
        int32_t best = 0;
        // The strict comparison keeps the lowest token on a tie: {1, 4, 4} gives 1.
        for (size_t v = 1; v < vocab; ++v)
            if (row[v] > row[best]) best = int32_t(v);
        c.tokens_out[i] = best;
    }
}

bool compute(Q4abEntry& e) {
    ggml_backend_t backend = active_backend();
    if (!e.segments.empty()) return host_moe_execute_segments(e.graph, e.segments, e.segment_ends, kTag, backend);
    return graph_compute_profiled(backend, e.graph, kTag) == GGML_STATUS_SUCCESS;
}

}  // namespace

// Returns 1 after a full step, 0 when mapping or joining was refused before the graph ran, and -1
// when the graph itself failed, which leaves the entry without slots or graph.
int q4ab_step(Q4abPool& pool, int entry, const Q4abCall& c) {
    Q4abEntry& e = pool.entries[size_t(entry)];
    pool.stamps[size_t(entry)] = ++pool.counter;
    std::vector<int> slot_of;
    if (!map_slots(pool, entry, c, slot_of)) return 0;
    Joiner joiner{e, c, {}};
    for (int i = 0; i < c.N; ++i)
        if (!joiner.run(slot_of[size_t(i)], i)) return 0;
    stage_inputs(e, c, slot_of);
    stage_plans(e, c, slot_of);
    if (!compute(e)) {
        // Nothing of the failed step is current; rows and states joined before it are.
        for (int i = 0; i < c.N; ++i) e.slots[size_t(slot_of[size_t(i)])].dirty = false;
        // The flush needs the slots' host pointers, so it comes before they are cleared. The
        // refusal is recorded after it, which makes the graph failure the error that the caller
        // reads.
        q4ab_flush_entry(e);
        e.release_graph();
        e.slots.clear();
        refuse("graph execution failed.");
        return -1;
    }
    read_outputs(e, c, slot_of);
    for (int i = 0; i < c.N; ++i) {
        Q4abSlot& s = e.slots[size_t(slot_of[size_t(i)])];
        // After a step at position 7, valid is 8 while synced is at most 7, which marks row 7 as
        // missing on the host. A next step at position 8 then needs no join.
        s.valid = uint64_t(c.positions[i]) + 1;
        s.dirty = true;
        s.stamp = ++pool.counter;
    }
    return succeed();
}

}  // namespace vxg::q4e
