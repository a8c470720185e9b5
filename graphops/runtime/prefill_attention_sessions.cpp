// The per-thread cached prefill-attention graphs: built once per shape, then reused
// with only the data uploaded.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "ggml-backend.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/compute_finalize_download.h"
#include "runtime/entry.h"
#include "runtime/held_graph_resources.h"
#include "runtime/host_read_barrier.h"
#include "runtime/prefill_attention.h"

namespace vxg {

namespace {

// Runs prefill attention on ggml graphs kept in a small thread-local table, keyed by shape, scale
// and key/value type. A call looks up its key and, on a miss, takes a free or the least recently
// used entry and builds the graph there. Either way it then uploads the inputs, clears rows left
// from a longer call, computes and hands the output to the download step. The table belongs to one
// thread, so it needs no lock, and freeing or counting sessions reaches only the caller's own.
constexpr int kSessionCount = 16;
constexpr size_t kSessionContextBytes = 1048576;

struct SessionKey {
    int32_t seq_q = 0;
    int32_t kv_capacity = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    // The scale is baked into the graph's softmax, so it belongs to the key. Keeping its bits
    // makes the match exact.
    uint32_t scale_bits = 0;
    bool kv_f16 = false;

    bool operator==(const SessionKey&) const = default;
};

struct PrefillAttnSession {
    bool valid = false;
    SessionKey key;
    GraphResources graph;  // context memory, context and buffer
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* cgraph = nullptr;
    // Counter value at the last use; the smallest one is evicted first.
    uint64_t stamp = 0;
    // High-water mark of key/value rows uploaded since the build. Rows from here on are still zero
    // from the initial clear.
    int32_t rows_written = 0;

    // A download of out may still be in flight, so the memory goes through the hold.
    void release() {
        release_after_pending_work(std::move(graph));
        graph = GraphResources{};
        q = k = v = mask = out = nullptr;
        cgraph = nullptr;
        rows_written = 0;
        valid = false;
    }
};

struct SessionTable {
    PrefillAttnSession sessions[kSessionCount];
    ~SessionTable() {
        // Ending the thread must take the same route as eviction, so that a pending download keeps
        // its memory.
        for (PrefillAttnSession& s : sessions) s.release();
    }
};

thread_local std::unique_ptr<SessionTable> g_prefill_attn_cache;
thread_local uint64_t g_prefill_attn_lru = 0;
thread_local std::vector<uint8_t> g_prefill_zero_scratch;

SessionTable& sessions() {
    if (!g_prefill_attn_cache) g_prefill_attn_cache = std::make_unique<SessionTable>();
    return *g_prefill_attn_cache;
}

SessionKey key_of(const PrefillAttnArgs& a) {
    SessionKey key;
    key.seq_q = a.seq_q;
    // Uses the padded length, so calls whose seq_kv rounds to the same capacity share one graph.
    key.kv_capacity = int32_t(prefill_padded_kv_rows(a.seq_kv));
    key.n_heads = a.n_heads;
    key.n_kv_heads = a.n_kv_heads;
    key.head_dim = a.head_dim;
    std::memcpy(&key.scale_bits, &a.scale, sizeof key.scale_bits);
    key.kv_f16 = a.kv_f16;
    return key;
}

PrefillAttnSession* find_session(SessionTable& t, const SessionKey& key) {
    for (PrefillAttnSession& s : t.sessions)
        if (s.valid && s.key == key) return &s;
    return nullptr;
}

// The first free entry, else the least recently used one, released.
PrefillAttnSession& claim_session(SessionTable& t) {
    for (PrefillAttnSession& s : t.sessions)
        if (!s.valid) return s;
    // Reached only when every entry is valid, so all the stamps compared here are in use.
    PrefillAttnSession* oldest = &t.sessions[0];
    for (PrefillAttnSession& s : t.sessions)
        if (s.stamp < oldest->stamp) oldest = &s;
    oldest->release();
    return *oldest;
}

// Returns the failure message, or null once s holds a built graph.
const char* build_session(PrefillAttnSession& s, const SessionKey& key, float scale) {
    // Everything is built in this local and moved into s at the end. An early return frees the
    // partial work and leaves s invalid, so a later call can claim it again.
    GraphResources g;
    g.memory.reset(new (std::nothrow) uint8_t[kSessionContextBytes]);
    if (!g.memory) return "prefill-attn session: alloc ctx mem failed.";
    g.context.reset(ggml_init(ggml_init_params{kSessionContextBytes, g.memory.get(), true}));
    ggml_context* ctx = g.context.get();
    if (!ctx) return "prefill-attn session: ggml_init failed.";
    const ggml_type kv_type = key.kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, key.head_dim, key.seq_q, key.n_heads);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, kv_type, key.head_dim, key.kv_capacity, key.n_kv_heads);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, kv_type, key.head_dim, key.kv_capacity, key.n_kv_heads);
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, key.kv_capacity, key.seq_q, 1, 1);
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, int64_t(key.head_dim) * key.n_heads, key.seq_q);
    if (!q || !k || !v || !mask || !out) return "prefill-attn session: tensor alloc failed.";
    // ggml_mul_mat repeats k over the heads of q, so n_heads must be a multiple of n_kv_heads:
    // with 8 and 2, each key head serves 4 consecutive query heads.
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);
    ggml_prec_set_acc(scores, GGML_PREC_F32);
    ggml_tensor* p = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // Swapping the first two dimensions of v makes the product sum over key/value rows, weighted
    // by p. ggml_cont is needed because ggml_mul_mat does not accept a transposed first operand.
    ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), p);
    // Brings the heads next to each other for each query row, then joins them into rows of
    // head_dim * n_heads. The reshape needs contiguous data, hence the second ggml_cont.
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), out->ne[0], out->ne[1]);
    ggml_tensor* copy = ggml_cpy(ctx, o, out);
    ggml_set_output(copy);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, copy);
    g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, active_backend()));
    if (!g.buffer) return "prefill-attn session: backend buffer alloc failed.";
    // Rows that are never uploaded must read as zero; this is what allows rows_written to start at
    // 0.
    ggml_backend_buffer_clear(g.buffer.get(), 0);

    s.graph = std::move(g);
    s.key = key;
    s.q = q;
    s.k = k;
    s.v = v;
    s.mask = mask;
    s.out = out;
    s.cgraph = graph;
    s.rows_written = 0;
    s.valid = true;
    return nullptr;
}

// Rows [from, to) of every head of t become zero.
void zero_rows(ggml_tensor* t, const PrefillAttnArgs& a, int64_t rows, int64_t from, int64_t to) {
    const size_t row_bytes = size_t(a.head_dim) * ggml_type_size(t->type);
    const size_t bytes = size_t(to - from) * row_bytes;
    // The scratch holds only zeros and never shrinks, so growing it has to fill just the new
    // bytes.
    if (g_prefill_zero_scratch.size() < bytes) g_prefill_zero_scratch.resize(bytes, 0);
    // Heads lie rows apart in t: with rows = 64 and from = 10, head 1 is cleared starting at row
    // 74.
    for (int64_t g = 0; g < a.n_kv_heads; ++g)
        ggml_backend_tensor_set(t, g_prefill_zero_scratch.data(), size_t(g * rows + from) * row_bytes, bytes);
}

}  // namespace

int fused_prefill_attn_cached(const PrefillAttnArgs& a) {
    if (!ensure_backend()) return 0;
    SessionTable& t = sessions();
    const SessionKey key = key_of(a);
    PrefillAttnSession* s = find_session(t, key);
    if (s) {
        s->stamp = ++g_prefill_attn_lru;
    } else {
        s = &claim_session(t);
        s->stamp = ++g_prefill_attn_lru;
        if (const char* message = build_session(*s, key, a.scale)) return fail(message);
    }

    host_read_barrier();
    const int64_t rows = key.kv_capacity;
    ggml_backend_tensor_set(s->q, a.q, 0, size_t(a.n_heads) * size_t(a.head_dim) * size_t(a.seq_q) * 4);
    upload_kv_heads(s->k, a.k, a, rows);
    upload_kv_heads(s->v, a.v, a, rows);
    // If an earlier call wrote 20 rows and this one has 12, rows 12 to 19 still hold old keys and
    // values and are cleared in both tensors.
    if (s->rows_written > a.seq_kv) {
        zero_rows(s->k, a, rows, a.seq_kv, s->rows_written);
        zero_rows(s->v, a, rows, a.seq_kv, s->rows_written);
    }
    // The mark never goes down while the session lives, so a row that once held data stays covered
    // by the check above.
    s->rows_written = std::max(s->rows_written, a.seq_kv);
    std::vector<uint16_t>& mask = prefill_mask_scratch();
    fill_prefill_mask(mask, a, rows);
    ggml_backend_tensor_set(s->mask, mask.data(), 0, mask.size() * sizeof(uint16_t));

    if (graph_compute_checked(active_backend(), s->cgraph) != GGML_STATUS_SUCCESS)
        return fail("ggml graph compute failed for cached fused prefill attention.");
    finalize_compute_with_download(s->out, a.out, size_t(a.n_heads) * size_t(a.head_dim) * size_t(a.seq_q) * 4);
    return succeed();
}

void free_prefill_attn_sessions() {
    // The entries stay in the table as free slots, so the next call on this thread builds its
    // graph again.
    for (PrefillAttnSession& s : sessions().sessions) s.release();
}

int prefill_attn_session_count() {
    int n = 0;
    for (const PrefillAttnSession& s : sessions().sessions) n += s.valid ? 1 : 0;
    return n;
}

}  // namespace vxg
