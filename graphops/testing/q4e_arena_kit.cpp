/*
 * Drives the batched arena decode and the one-row span it is compared with over the same tiny
 * sequences. A sequence is built, optionally given a per-layer embedding or an index, and
 * prefilled, which fills its caches and moves pos forward. Q4eArenaCall::run then gathers the
 * pointers of its sequences into one argument record and makes the call. The record borrows from
 * the sequences, the table and run's local vectors, so its pointers must not be kept after run
 * returns.
 */
#include "testing/q4e_arena_kit.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "runners/qwen4exp/q4e_arena_call.h"

namespace vxg_test {

Q4eDims q4e_arena_dims() { return q4e_flash_dims(); }

// The list is static, so the pointer run() puts into the call stays valid. Its length is the layer
// count of the call.
const std::vector<uint8_t>& q4e_arena_kinds() {
    static const std::vector<uint8_t> kinds = {1, 0};
    return kinds;
}

// The kit is built from m, so m must stay declared before it in the struct.
Q4eArenaSeq::Q4eArenaSeq(uint32_t seed, const Q4eDims& d) : m(seed, d), kit(m, q4e_arena_kinds()) {}

// With first given, the whole argument record is copied from it and then this sequence's own
// index_cache is put back, so weights are shared while cached rows stay separate. first must
// already have an index, and that index must outlive this one's use.
void Q4eArenaSeq::use_index(int block_size, int selected, const Q4eArenaSeq* first) {
    index = std::make_unique<Q4eQsaLayer>(m.d, block_size, selected);
    if (first) {
        void* own = index->args.index_cache;
        index->args = first->index->args;
        index->args.index_cache = own;
    }
    // Layers of another kind keep an empty record, so the array can be indexed by layer.
    qsa.assign(q4e_arena_kinds().size(), VXGgmlQwen4ExpQsaArgs{});
    for (size_t l = 0; l < qsa.size(); ++l)
        if (q4e_arena_kinds()[l] == 0) qsa[l] = index->args;
}

// The row depends on the position alone, so the span and the arena call get identical input for
// the same position.
std::vector<float> q4e_arena_ple_row(const Q4eDims& d, int pos) {
    std::vector<float> row(size_t(d.H));
    for (int i = 0; i < d.H; ++i) row[size_t(i)] = 0.5f * std::cos(0.3f * float(i + 7 * pos));
    return row;
}

namespace {

// The call's per-layer embedding rows and index history for rows pos .. pos + T - 1.
void add_extras(Q4eArenaSeq& s, Q4eSpanKit::Call& call, int T, std::vector<float>& rows, std::vector<int>& history) {
    // rows and history belong to the caller because the call keeps pointers into them. The pointer
    // to rows is taken after the loop, since inserting may move the storage.
    if (s.ple) {
        for (int t = 0; t < T; ++t) {
            const auto r = q4e_arena_ple_row(s.m.d, s.pos + t);
            rows.insert(rows.end(), r.begin(), r.end());
        }
        call.ple_rows = rows.data();
        call.ple_layer = 0;
    }
    if (s.index) {
        // The history covers the rows already cached as well as the T new ones.
        history = q4e_linear_history(s.pos + T);
        call.qsa = s.qsa.data();
        call.history = history.data();
        call.history_len = s.pos + T;
    }
}

}  // namespace

int Q4eArenaSeq::prefill(int T, uint32_t seed) {
    std::vector<float> h = q4e_hidden(seed, T, m.d);
    Q4eSpanKit::Call call;
    call.slot = 5;
    // Rounds the row count up to a multiple of 256, capped at the cache's R rows. With R = 300, 10
    // rows give 256, while 260 rows would give 512 and are cut to 300.
    call.padded = std::min<int>((pos + T + 255) / 256 * 256, m.d.R);
    std::vector<float> rows;
    std::vector<int> history;
    add_extras(*this, call, T, rows, history);
    const int ok = kit.run(h, T, pos, nullptr, call);
    // A failed run leaves pos alone, so the sequence still counts only the rows of successful
    // runs.
    if (ok == 1) pos += T;
    return ok;
}

std::vector<float> Q4eArenaSeq::span_step(const std::vector<float>& table, int token) {
    const Q4eDims& d = m.d;
    std::vector<float> h;
    // The token's embedding is repeated d.n times because the hidden row holds d.n streams of H
    // values.
    for (int s = 0; s < d.n; ++s) h.insert(h.end(), table.begin() + long(token) * d.H, table.begin() + long(token + 1) * d.H);
    Q4eSpanKit::Call call;
    call.slot = 6;
    call.head = true;
    call.padded = std::min<int>((pos + 1 + 255) / 256 * 256, d.R);
    std::vector<float> rows;
    std::vector<int> history;
    add_extras(*this, call, 1, rows, history);
    std::vector<float> logits;
    // Failure is reported as an empty vector, with pos unchanged.
    if (kit.run(h, 1, pos, &logits, call) != 1) return {};
    ++pos;
    return logits;
}

std::vector<float> q4e_embedding_table(const Q4eDims& d, uint32_t seed) {
    std::vector<float> t(size_t(d.vocab) * d.H);
    for (size_t i = 0; i < t.size(); ++i) t[i] = 0.5f * std::sin(0.37f * float(i) + 0.11f * float(seed));
    return t;
}

// The first sequence supplies the dimensions, the FFN weights and the head; caches, states and the
// attention and GDN records come from each sequence. run() does not advance the sequences' pos, so
// the caller must do so before another step at the default positions.
int Q4eArenaCall::run(const std::function<void(vxg::q4e::Q4abCall&)>& edit) {
    const int N = int(seqs.size());
    Q4eArenaSeq& w = *seqs.front();
    const Q4eDims& d = w.m.d;
    std::vector<void*> keys, values, convs, deltas;
    std::vector<const void*> attn_records, gdn_records;
    std::vector<int32_t> pos = positions, rows;
    if (pos.empty())
        for (Q4eArenaSeq* s : seqs) pos.push_back(s->pos);
    for (Q4eArenaSeq* s : seqs) {
        keys.push_back(s->m.key_cache);
        values.push_back(s->m.value_cache);
        convs.push_back(s->m.conv_state.data());
        deltas.push_back(s->m.delta_state.data());
        attn_records.push_back(s->kit.attn.data());
        gdn_records.push_back(s->kit.gdn.data());
        rows.push_back(d.R);
    }
    const std::vector<int32_t> rope = pos;
    std::vector<void*> ple_states;
    std::vector<const void*> ple_records;
    std::vector<float> ple_inputs;
    std::vector<const VXGgmlQwen4ExpQsaArgs*> qsa;
    std::vector<std::vector<int>> histories;
    std::vector<const int32_t*> history_ptrs;
    std::vector<int32_t> lengths;
    for (size_t i = 0; i < seqs.size(); ++i) {
        Q4eArenaSeq* s = seqs[i];
        ple_states.push_back(s->kit.ple_state.data());
        ple_records.push_back(&s->kit.ple);
        const auto row = q4e_arena_ple_row(d, pos[i]);
        ple_inputs.insert(ple_inputs.end(), row.begin(), row.end());
        qsa.push_back(s->qsa.data());
        // A history includes the row being decoded, hence pos + 1 entries: position 4 has a
        // history of 5.
        histories.push_back(q4e_linear_history(pos[i] + 1));
        lengths.push_back(pos[i] + 1);
    }
    for (const auto& h : histories) history_ptrs.push_back(h.data());
    vxg::q4e::Q4abCall c;
    c.ffn = w.kit.ffn.data();
    c.gdn = w.kit.gdn.data();
    c.attn = w.kit.attn.data();
    c.head = &w.m.head;
    c.kinds = q4e_arena_kinds().data();
    c.layers = int(q4e_arena_kinds().size());
    c.ple_layer = -1;
    c.N = N;
    c.tokens = tokens.data();
    c.positions = pos.data();
    c.rope_positions = rope.data();
    c.cache_rows = rows.data();
    c.key_caches = keys.data();
    c.value_caches = values.data();
    c.conv_states = convs.data();
    c.delta_states = deltas.data();
    c.seq_attn = attn_records.data();
    c.seq_gdn = gdn_records.data();
    c.H = d.H;
    c.n = d.n;
    c.M = d.M;
    c.D = d.D;
    c.Hq = d.Hq;
    c.Hkv = d.Hkv;
    c.rot = d.rot;
    c.Dk = d.Dk;
    c.Dv = d.Dv;
    c.Hk = d.Hk;
    c.Hv = d.Hv;
    c.C = d.C;
    c.E = d.E;
    c.K = d.K;
    c.F = d.F;
    c.S = d.S;
    c.cache_type = 1;
    c.embedding = table->data();
    c.embedding_type = GGML_TYPE_F32;
    c.embedding_width = d.H;
    c.vocab_rows = d.vocab;
    c.embedding_bytes = table->size() * 4;
    c.want_logits = want_logits;
    c.device = device;
    c.rope_base = d.rope_base;
    c.rope_scale = d.rope_scale;
    c.attention_scale = d.attn_scale;
    c.eps = d.eps;
    // The first sequence alone decides whether the embedding and the index are passed, so the
    // batch should agree on both.
    if (w.ple) {
        c.ple = &w.kit.ple;
        c.ple_layer = 0;
        c.ple_states = ple_states.data();
        c.seq_ple = ple_records.data();
        c.ple_inputs = ple_inputs.data();
    }
    if (w.index) {
        c.qsa = qsa.data();
        c.histories = history_ptrs.data();
        c.history_lengths = lengths.data();
    }
    // edit runs twice. This first pass lets a changed head or vocabulary determine the size of the
    // logits; the second lets edit replace the output pointers set in between. An edit must
    // therefore give the same result when applied twice.
    if (edit) edit(c);
    // NaN and -1 mark outputs that the call did not write. Without a head, one float per sequence
    // is still allocated.
    logits.assign(size_t(N) * size_t(std::max(c.head ? c.head->vocabulary : 1, 1)), std::nanf(""));
    out.assign(size_t(N), -1);
    c.logits_out = logits.data();
    c.tokens_out = want_tokens ? out.data() : nullptr;
    if (edit) edit(c);
    return invoke ? invoke(c) : vxg::q4e::q4ab_decode_batched(c);
}

}  // namespace vxg_test
