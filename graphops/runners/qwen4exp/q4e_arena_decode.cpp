// The arena batched decode entry point: checks, the choice of the rank's arena entry
// (replay, rebuild in place, or another entry) and the step on it.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "graphops/qwen4exp_arena.h"
#include "runners/qwen4exp/q4e_arena.h"
#include "runners/qwen4exp/q4e_arena_args.h"
#include "runners/qwen4exp/q4e_arena_build.h"
#include "runners/qwen4exp/q4e_arena_check.h"
#include "runners/qwen4exp/q4e_arena_step.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"

namespace vxg::q4e {

namespace {

// Decides whether an entry's kept graph has the right shape for the call; rows and slots are left
// to fits. Index block sizes are read from sequence 0 alone, as q4ab_check has made the others
// equal to it.
bool matches(const Q4abEntry& e, const Q4abCall& c, const Q4abGeometry& g) {
    if (!e.valid || !(e.geometry == g) || e.cache_type != 1 || (e.embeddings != nullptr) != (c.input_embeddings != nullptr))
        return false;
    for (int l = 0; l < c.layers; ++l) {
        const VXGgmlQwen4ExpQsaArgs* q = c.qsa_of(0, l);
        if (e.qsa[size_t(l)].block_size != (q ? q->block_size : 0)) return false;
    }
    return true;
}

// Whether the batch takes e's slots as they are: every sequence's slot has its row span.
bool fits(const Q4abEntry& e, const Q4abCall& c, int64_t max_rows) {
    // A dry run that changes nothing in the entry. Known sequences are placed first, so a newcomer
    // cannot take a slot that a later sequence of the batch already owns.
    if (max_rows > e.row_capacity) return false;
    std::vector<bool> assigned(e.slots.size(), false);
    std::vector<int> slot_of(size_t(c.N), -1);
    for (int i = 0; i < c.N; ++i)
        for (size_t k = 0; k < e.slots.size(); ++k)
            if (e.slots[k].in_use && e.slots[k].key == c.sequence_key(i)) {
                slot_of[size_t(i)] = int(k);
                assigned[k] = true;
                break;
            }
    for (int i = 0; i < c.N; ++i) {
        // A newcomer takes the lowest slot this batch has not claimed, even if a sequence outside
        // the batch is in it. With slots holding A and B, the batch C, A puts A in slot 0 and C in
        // slot 1.
        if (slot_of[size_t(i)] < 0) {
            auto free = std::find(assigned.begin(), assigned.end(), false);
            // More sequences than slots: the entry cannot serve the batch as built.
            if (free == assigned.end()) return false;
            *free = true;
            slot_of[size_t(i)] = int(free - assigned.begin());
        }
        // Spans are set before the graph is built, so a slot only serves a sequence with that same
        // span.
        if (e.row_spans[size_t(slot_of[size_t(i)])] != q4ab_row_span(c, i)) return false;
    }
    return true;
}

// A fenced slot holds state whose flush failed. Such an entry must not be picked for another
// graph, or that state would be lost.
bool has_fence(const Q4abEntry& e) {
    for (const Q4abSlot& s : e.slots)
        if (s.in_use && s.fenced) return true;
    return false;
}

// On Metal only entries with claimed sequences keep device memory.
void release_idle(Q4abPool& pool, int keep) {
    if (g_backend_type.load() != kBackendMetal) return;
    for (int i = 0; i < Q4abPool::kEntries; ++i) {
        Q4abEntry& e = pool.entries[size_t(i)];
        // The entry about to be used is spared, and so is one that has nothing built.
        if (i == keep || !e.valid) continue;
        if (std::any_of(e.slots.begin(), e.slots.end(), [](const Q4abSlot& s) { return s.in_use; })) continue;
        e.release_graph();
        e.slots.clear();
    }
}

int build(Q4abEntry& e, const Q4abCall& c, const Q4abGeometry& g, int64_t max_rows) {
    // Read before the graph is released, so a rebuild never shrinks the entry: with 512 rows kept
    // and 256 needed, it stays at 512.
    const int64_t old = e.valid ? e.row_capacity : 0;
    // Flushed first, because the sequences' newest state may be only in the arena and the release
    // below gives that up.
    q4ab_flush_entry(e);
    e.release_graph();
    e.geometry = g;
    e.row_capacity = std::max(q4ab_roundup256(max_rows), old);
    // One slot spans the rows of all its key/value heads: 512 rows with 4 heads make a stride of
    // 2048.
    e.slot_stride = e.row_capacity * c.Hkv;
    // Exactly one empty slot per sequence. Slot i gets the span of sequence i, so the batch fits
    // the entry it was built for.
    e.slots.assign(size_t(c.N), Q4abSlot{});
    e.row_spans.resize(size_t(c.N));
    for (int i = 0; i < c.N; ++i) e.row_spans[size_t(i)] = q4ab_row_span(c, i);
    // Slots, spans and capacity have to be in place by now, as the build works from them.
    return q4ab_build(e, c);
}

// The entry index for the call, built when needed; -1 with the last error set.
int choose(Q4abPool& pool, const Q4abCall& c, int64_t max_rows) {
    const Q4abGeometry g = q4ab_geometry(c);
    for (int i = 0; i < Q4abPool::kEntries; ++i) {
        Q4abEntry& e = pool.entries[size_t(i)];
        // The first entry of the right shape settles the choice: it is replayed if the batch fits
        // and rebuilt in place if not, so later entries are not looked at.
        if (!matches(e, c, g)) continue;
        if (fits(e, c, max_rows)) return i;
        // Idle entries go before the build, so that on Metal their memory is free when the new
        // graph asks for it.
        release_idle(pool, i);
        return build(e, c, g, max_rows) ? i : -1;
    }
    release_idle(pool, -1);
    int pick = -1;
    // Entries without a graph come first, lowest index first, so nothing has to be evicted while
    // one is left.
    for (int i = 0; i < Q4abPool::kEntries && pick < 0; ++i)
        if (!pool.entries[size_t(i)].valid && !has_fence(pool.entries[size_t(i)])) pick = i;
    // Otherwise the unfenced entry with the smallest stamp is evicted. With stamps 7, 3 and 5 and
    // the second entry fenced, the third is taken; equal stamps keep the lower index.
    for (int i = 0; i < Q4abPool::kEntries && pick < 0; ++i) {
        if (has_fence(pool.entries[size_t(i)])) continue;
        int best = i;
        for (int j = i + 1; j < Q4abPool::kEntries; ++j)
            if (!has_fence(pool.entries[size_t(j)]) && pool.stamps[size_t(j)] < pool.stamps[size_t(best)]) best = j;
        pick = best;
    }
    // With a fence in every entry, any rebuild would discard state that was never written back, so
    // the call is refused.
    if (pick < 0) {
        fail("qwen4exp arena: all entries fenced after failed state flush; reset affected conversations");
        return -1;
    }
    return build(pool.entries[size_t(pick)], c, g, max_rows) ? pick : -1;
}

bool cpu_rank() {
    ggml_backend_t b = active_backend();
    // No active backend counts as not being a CPU rank.
    return b && ggml_backend_is_cpu(b);
}

// The call is taken by value because the trace flag is filled in here.
int decode(Q4abCall c) {
    // The rank is made active before the backend is ensured, since the pool and registry below are
    // looked up by the active rank.
    ActiveRankScope rank(q4e_resolve_device(c.device));
    if (!ensure_backend()) return 0;
    const int type = g_backend_type.load();
    if (type != kBackendMetal && type != kBackendCuda && !cpu_rank())
        return fail("qwen4exp arena batched decode: CUDA, Metal or CPU required.");
    const char* trace = std::getenv("VX_Q4E_SPAN_TRACE");
    c.trace = trace && trace[0] == '1';
    int64_t max_rows = 0;
    // Checked before the lock is taken: this reads only the arguments, so a refused call leaves
    // the arena as it was.
    if (const std::string e = q4ab_check(c, max_rows); !e.empty()) return fail(e);
    // Held until the step returns, so the registry, slots and stamps cannot change between the
    // choice and the step.
    std::lock_guard<std::mutex> lock(q4ab_mutex());
    // Hooks reached from the arena's own work do nothing while this guard lives, so flushing or
    // stepping does not release the sequences in use.
    Q4abGuardScope guard;
    Q4abPool& pool = q4ab_pool(g_active_rank);
    const Q4abRegistry& registry = q4ab_registry(g_active_rank);
    // Fenced sequences are refused before choose can rebuild or evict anything. The exception
    // makes the entry point return -1, and the guard, lock and rank are undone on the way out.
    for (int i = 0; i < c.N; ++i) {
        auto it = registry.find(c.sequence_key(i));
        if (it == registry.end()) continue;
        const Q4abEntry& held = pool.entries[size_t(it->second.first)];
        if (held.slots[size_t(it->second.second)].fenced) throw Q4abFlushFailure(kQ4abFenced);
    }
    const int entry = choose(pool, c, max_rows);
    // The last error is already set by choose or the build.
    if (entry < 0) return 0;
    return q4ab_step(pool, entry, c);
}

}  // namespace

}  // namespace vxg::q4e

extern "C" int VXGgml_Qwen4ExpArenaDecodeBatched(
    const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpGdnArgs* gdn, const VXGgmlQwen4ExpAttnArgs* attn,
    const VXGgmlQwen4ExpHeadArgs* head, const VXGgmlQwen4ExpPleArgs* ple, const uint8_t* kinds, int layers,
    int ple_layer, int sequences, const int32_t* tokens, const int32_t* positions, const int32_t* rotary_positions,
    const int32_t* cache_rows, void* const* key_caches, void* const* value_caches, void* const* conv_states,
    void* const* delta_states, void* const* ple_states, const void* const* sequence_attn_records,
    const void* const* sequence_gdn_records, const void* const* sequence_ple_records,
    const VXGgmlQwen4ExpQsaArgs* const* qsa, const int32_t* const* position_histories,
    const int32_t* history_lengths, int H, int n, int M, int D, int Hq, int Hkv, int rotary_width, int Dk, int Dv,
    int Hk, int Hv, int C, int E, int K, int F, int S, int cache_type, const void* token_embedding,
    int token_embedding_type, int64_t token_embedding_width, int64_t vocabulary_rows,
    uint64_t token_embedding_bytes, const float* input_embeddings, const float* ple_inputs, float* logits_out,
    int32_t* tokens_out, int want_logits, int device, float rope_base, float rope_scale, float attention_scale,
    float eps) {
    // The fields are assigned by name, so the long argument list does not depend on the record's
    // field order.
    vxg::q4e::Q4abCall c;
    c.ffn = ffn;
    c.gdn = gdn;
    c.attn = attn;
    c.head = head;
    c.ple = ple;
    c.kinds = kinds;
    c.layers = layers;
    c.ple_layer = ple_layer;
    c.N = sequences;
    c.tokens = tokens;
    c.positions = positions;
    c.rope_positions = rotary_positions;
    c.cache_rows = cache_rows;
    c.key_caches = key_caches;
    c.value_caches = value_caches;
    c.conv_states = conv_states;
    c.delta_states = delta_states;
    c.ple_states = ple_states;
    c.seq_attn = sequence_attn_records;
    c.seq_gdn = sequence_gdn_records;
    c.seq_ple = sequence_ple_records;
    c.qsa = qsa;
    c.histories = position_histories;
    c.history_lengths = history_lengths;
    c.H = H;
    c.n = n;
    c.M = M;
    c.D = D;
    c.Hq = Hq;
    c.Hkv = Hkv;
    c.rot = rotary_width;
    c.Dk = Dk;
    c.Dv = Dv;
    c.Hk = Hk;
    c.Hv = Hv;
    c.C = C;
    c.E = E;
    c.K = K;
    c.F = F;
    c.S = S;
    c.cache_type = cache_type;
    c.embedding = token_embedding;
    c.embedding_type = token_embedding_type;
    c.embedding_width = token_embedding_width;
    c.vocab_rows = vocabulary_rows;
    c.embedding_bytes = token_embedding_bytes;
    c.input_embeddings = input_embeddings;
    c.ple_inputs = ple_inputs;
    c.logits_out = logits_out;
    c.tokens_out = tokens_out;
    c.want_logits = want_logits;
    c.device = device;
    c.rope_base = rope_base;
    c.rope_scale = rope_scale;
    c.attention_scale = attention_scale;
    c.eps = eps;
    // Only used for an exception that carries no message of its own.
    const vxg::EntryName name{vxg::UnknownErrorForm::kSentence, "Unknown error in qwen4exp arena batched decode."};
    return vxg::guarded_entry(name, 0, [&]() -> int {
        try {
            return vxg::q4e::decode(c);
        } catch (const vxg::q4e::Q4abFlushFailure& e) {
            // A failed flush is caught here, inside the general guard, so that the caller can tell
            // it (-1) from an ordinary refusal (0). The comma drops the value of fail and keeps
            // only its message.
            return vxg::fail(e.what()), -1;
        }
    });
}
