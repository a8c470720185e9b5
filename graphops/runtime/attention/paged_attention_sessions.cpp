// The per-thread cached paged-attention graphs: built once per shape and key bucket,
// then reused with only the data uploaded.
#include <algorithm>
#include <cstring>
#include <utility>

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/core/backend_generation.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/core/entry.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/attention/paged_attention.h"
#include "runtime/attention/paged_attention_host_cache.h"
#include "runtime/graph/thread_graph_sessions.h"

namespace vxg {

namespace {

// Runs attention for one sequence on a graph kept in a thread-local table, and builds a graph only
// when no entry matches the call's shape, scale, sinks, length bucket and backend. A call makes
// sure a backend exists, derives the key from it, finds or claims a session, uploads the inputs
// and mask, computes, and passes the output to the download step. A graph can have more key rows
// than a call fills, so the session's rows_written remembers how far earlier uploads reached and
// shorter calls zero what lies beyond them.
constexpr int kSessionCount = 16;
constexpr size_t kSessionContextBytes = 1048576;

// Holds what is fixed when a graph is built. The exact kv_len is left out, so calls whose lengths
// fall in the same bucket share one graph.
struct SessionKey {
    int32_t q_len = 0;
    int64_t kv_capacity = 0;
    int32_t num_heads = 0;
    int32_t num_kv_heads = 0;
    int32_t head_dim = 0;
    // The float's bit pattern, so matching is exact: 0.0 and -0.0 give different keys, and a NaN
    // scale still matches itself.
    uint32_t scale_bits = 0;
    bool has_sinks = false;
    // The backend the graph's buffer belongs to; a graph never outlives it.
    ggml_backend_t backend = nullptr;
    // The pointer alone could match a new backend placed at a freed one's address, so the
    // generation is compared as well.
    uint64_t generation = 0;

    bool operator==(const SessionKey&) const = default;
    // Only a graph of the live backend can have a download in flight.
    bool may_have_pending_work() const { return generation == backend_generation() && backend == active_backend(); }
};

struct SessionTensors {
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* mask = nullptr;
    // Stays null when the key has no sinks.
    ggml_tensor* sinks = nullptr;
    ggml_tensor* out = nullptr;
};

using PagedAttnSession = GraphSession<SessionKey, SessionTensors>;
using SessionTable = GraphSessionTable<PagedAttnSession, kSessionCount>;

// Counts successful builds only; a lookup that hits, or a build that fails, leaves it unchanged.
thread_local int64_t g_paged_attn_builds = 0;
thread_local std::vector<uint16_t> g_paged_attn_mask_scratch;
// Only ever grown, and only with zeros, so its whole length can be used as a zero source without
// clearing it again.
thread_local std::vector<float> g_paged_attn_zero_scratch;

SessionKey key_of(const PagedSeq& s) {
    SessionKey key;
    key.q_len = s.q_len;
    key.kv_capacity = paged_attn_bucket(s.kv_len, s.head_dim);
    key.num_heads = s.num_heads;
    key.num_kv_heads = s.num_kv_heads;
    key.head_dim = s.head_dim;
    std::memcpy(&key.scale_bits, &s.scale, sizeof key.scale_bits);
    key.has_sinks = s.sinks != nullptr;
    key.backend = active_backend();
    key.generation = backend_generation();
    return key;
}

// Graphs of a backend that is gone first, then the first free entry, else the least
// recently used one, released.
PagedAttnSession& claim_session(SessionTable& t, const SessionKey& key) {
    t.release_if([&](const SessionKey& k) { return k.backend != key.backend || k.generation != key.generation; });
    return t.claim();
}

// Returns the failure message, or null once s holds a built graph.
const char* build_session(PagedAttnSession& s, const SessionKey& key, float scale) {
    GraphResources g;
    if (const char* message = init_session_context(g, kSessionContextBytes,
                                                   "Failed to allocate paged-attention session memory.",
                                                   "Failed to ggml_init paged-attention session context."))
        return message;
    ggml_context* ctx = g.context.get();
    SessionTensors t;
    // ggml lists the fastest-varying dimension first, so rows are outermost here. The first kv_len
    // rows therefore form one contiguous block at offset 0, whatever the capacity.
    t.q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, key.head_dim, key.num_heads, key.q_len);
    t.k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, key.head_dim, key.num_kv_heads, key.kv_capacity);
    t.v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, key.head_dim, key.num_kv_heads, key.kv_capacity);
    t.out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, key.head_dim, key.num_heads, key.q_len);
    t.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, key.kv_capacity, key.q_len, 1, 1);
    t.sinks = key.has_sinks ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, key.num_heads) : nullptr;
    // Swaps heads and rows to the (head_dim, rows, heads) order flash attention takes. The permute
    // only changes strides, so ggml_cont is needed to lay the data out contiguously.
    auto heads_major = [&](ggml_tensor* x) { return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)); };
    ggml_tensor* attn = vxg_flash_attn_ext_guarded(ctx, key.backend, "paged attention", heads_major(t.q),
                                                   heads_major(t.k), heads_major(t.v), t.mask, scale, 0.0f, 0.0f,
                                                   t.sinks, GGML_PREC_DEFAULT);
    // The tensors recorded in t live in g's context, so g has to move into the session along with
    // them.
    return s.finish_build(std::move(g), key, t, attn, key.backend,
                          "Failed to allocate backend buffer for paged-attention session.");
}

// Rows [from, to) of the (head_dim, num_kv_heads, rows) tensor t become zero.
void zero_rows(ggml_tensor* t, int64_t from, int64_t to) {
    // nb[2] is the byte stride of one row across all heads, which makes the range a single write.
    // With head_dim 64 and 8 heads a row is 2048 bytes; clearing rows 100 to 130 writes 61440
    // bytes at offset 204800.
    const size_t row = size_t(t->nb[2]);
    const size_t floats = size_t(to - from) * row / sizeof(float);
    if (g_paged_attn_zero_scratch.size() < floats) g_paged_attn_zero_scratch.resize(floats, 0.0f);
    ggml_backend_tensor_set(t, g_paged_attn_zero_scratch.data(), size_t(from) * row, size_t(to - from) * row);
}

// Each factor is widened before multiplying, so the product is not formed in 32 bits. The output
// has the same shape, so this size serves for the download too.
size_t q_bytes(const PagedSeq& s) { return size_t(s.q_len) * size_t(s.num_heads) * size_t(s.head_dim) * 4; }
size_t kv_bytes(const PagedSeq& s) { return size_t(s.kv_len) * size_t(s.num_kv_heads) * size_t(s.head_dim) * 4; }

}  // namespace

int paged_attention_single_seq_impl(const PagedSeq& a) {
    // Has to precede key_of, which records the active backend and its generation.
    if (!ensure_backend()) return 0;
    SessionTable& t = SessionTable::of_thread();
    const SessionKey key = key_of(a);
    PagedAttnSession* s = t.find(key);
    if (!s) {
        // Tested before claim_session, so a call that is refused here does not cost another
        // session its graph.
        if (!paged_attn_graph_fits(a, key.kv_capacity))
            return fail("Failed to allocate backend buffer for paged-attention session.");
        s = &claim_session(t, key);
        if (const char* message = build_session(*s, key, a.scale)) return fail(message);
        ++g_paged_attn_builds;
    }

    // A deferred result of an earlier call may still be due to land in memory that is read here as
    // input, or may still sit in this session's output tensor.
    host_read_barrier();
    ggml_backend_tensor_set(s->q, a.q, 0, q_bytes(a));
    ggml_backend_tensor_set(s->k, a.k, 0, kv_bytes(a));
    ggml_backend_tensor_set(s->v, a.v, 0, kv_bytes(a));
    // After a call with 130 rows, one with 100 rows in the same bucket clears rows 100 to 129. The
    // mark is not lowered afterwards, so each later shorter call clears up to it again.
    if (s->rows_written > a.kv_len) {
        zero_rows(s->k, a.kv_len, s->rows_written);
        zero_rows(s->v, a.kv_len, s->rows_written);
    }
    // Every row up to the largest length ever uploaded may hold data; those above are zero.
    s->rows_written = std::max(s->rows_written, a.kv_len);
    fill_paged_attn_mask(g_paged_attn_mask_scratch, a, key.kv_capacity);
    ggml_backend_tensor_set(s->mask, g_paged_attn_mask_scratch.data(), 0,
                            g_paged_attn_mask_scratch.size() * sizeof(uint16_t));
    // Testing the tensor is enough, because has_sinks in the key ties its presence to a.sinks
    // being non-null.
    if (s->sinks) ggml_backend_tensor_set(s->sinks, a.sinks, 0, size_t(a.num_heads) * sizeof(float));

    if (graph_compute_checked(key.backend, s->cgraph) != GGML_STATUS_SUCCESS)
        return fail("ggml graph compute failed for paged attention.");
    // With asynchronous compute a.out may be filled only at a later barrier, so it must stay valid
    // until then. No graph memory is handed over, since the session keeps it.
    finalize_compute_with_download(s->out, a.out, q_bytes(a));
    return 1;
}

void free_paged_attn_thread_state() {
    if (SessionTable* t = SessionTable::of_thread_if_made()) t->release_all();
    free_paged_host_ptr_cache();
}

int paged_attn_session_count() { return SessionTable::of_thread().count(); }

int64_t paged_attn_session_builds() { return g_paged_attn_builds; }

// Reads back keys and values from row up to the capacity of each session in use on this thread.
// Sessions with no such rows are skipped, so an empty table gives true; a NaN counts as non-zero.
bool paged_attn_sessions_zero_from(int32_t row) {
    host_read_barrier();
    for (const PagedAttnSession& s : SessionTable::of_thread().sessions) {
        if (!s.in_use || row >= s.key.kv_capacity) continue;
        for (ggml_tensor* t : {s.k, s.v}) {
            std::vector<float> tail(size_t(s.key.kv_capacity - row) * size_t(t->nb[2]) / sizeof(float));
            ggml_backend_tensor_get(t, tail.data(), size_t(row) * size_t(t->nb[2]), tail.size() * sizeof(float));
            if (std::any_of(tail.begin(), tail.end(), [](float x) { return x != 0.0f; })) return false;
        }
    }
    return true;
}

}  // namespace vxg
