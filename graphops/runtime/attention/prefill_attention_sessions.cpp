// The per-thread cached prefill-attention graphs: built once per shape, then reused
// with only the data uploaded.
#include <algorithm>
#include <cstring>
#include <utility>

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/core/entry.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/attention/prefill_attention.h"
#include "runtime/graph/thread_graph_sessions.h"

namespace vxg {

namespace {

// Serves small prefill calls from a thread-local table of graphs whose key rows are padded to a
// power of two, so calls of nearby lengths reuse one graph. A call finds or builds its session,
// uploads the operands head by head where padding separates them, clears rows left by a longer
// call, writes the mask and computes. The session owns the tensors between calls, and its
// rows_written tracks how far into each head data may lie.
constexpr int kSessionCount = 16;
constexpr size_t kSessionContextBytes = 1048576;

struct SessionKey {
    int32_t seq_q = 0;
    // Padded rows, not the call's length: 600 and 1000 keys both give 1024 and share a graph,
    // while 64 and 65 give 64 and 128 and do not.
    int32_t kv_capacity = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    uint32_t scale_bits = 0;
    bool kv_f16 = false;

    bool operator==(const SessionKey&) const = default;
    // A download of out may still be in flight, so the memory goes through the hold.
    bool may_have_pending_work() const { return true; }
};

struct SessionTensors {
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* out = nullptr;
};

using PrefillAttnSession = GraphSession<SessionKey, SessionTensors>;
using SessionTable = GraphSessionTable<PrefillAttnSession, kSessionCount>;

// Bytes rather than floats, because it clears both F16 and F32 tensors and zero bytes mean 0.0 in
// either.
thread_local std::vector<uint8_t> g_prefill_zero_scratch;

SessionKey key_of(const PrefillAttnArgs& a) {
    SessionKey key;
    key.seq_q = a.seq_q;
    key.kv_capacity = int32_t(prefill_padded_kv_rows(a.seq_kv));
    key.n_heads = a.n_heads;
    key.n_kv_heads = a.n_kv_heads;
    key.head_dim = a.head_dim;
    std::memcpy(&key.scale_bits, &a.scale, sizeof key.scale_bits);
    key.kv_f16 = a.kv_f16;
    return key;
}

// Returns the failure message, or null once s holds a built graph.
const char* build_session(PrefillAttnSession& s, const SessionKey& key, float scale) {
    GraphResources g;
    if (const char* message = init_session_context(g, kSessionContextBytes,
                                                   "prefill-attn session: alloc ctx mem failed.",
                                                   "prefill-attn session: ggml_init failed."))
        return message;
    ggml_context* ctx = g.context.get();
    const ggml_type kv_type = key.kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    SessionTensors t;
    t.q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, key.head_dim, key.seq_q, key.n_heads);
    // Heads are outermost, so each head owns a block of kv_capacity rows and its padding sits
    // inside the tensor, between one head's data and the next.
    t.k = ggml_new_tensor_3d(ctx, kv_type, key.head_dim, key.kv_capacity, key.n_kv_heads);
    t.v = ggml_new_tensor_3d(ctx, kv_type, key.head_dim, key.kv_capacity, key.n_kv_heads);
    t.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, key.kv_capacity, key.seq_q, 1, 1);
    t.out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, int64_t(key.head_dim) * key.n_heads, key.seq_q);
    if (!t.q || !t.k || !t.v || !t.mask || !t.out) return "prefill-attn session: tensor alloc failed.";
    ggml_tensor* scores = ggml_mul_mat(ctx, t.k, t.q);
    // Set without consulting the per-operation precision flag, since the F32 entry avoids this
    // graph while that flag is raised.
    ggml_prec_set_acc(scores, GGML_PREC_F32);
    ggml_tensor* p = ggml_soft_max_ext(ctx, scores, t.mask, scale, 0.0f);
    // Values are transposed so their rows dimension meets the probabilities; the next line
    // regroups the product by query to match the output shape.
    ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, t.v, 1, 0, 2, 3)), p);
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), t.out->ne[0], t.out->ne[1]);
    return s.finish_build(std::move(g), key, t, o, active_backend(),
                          "prefill-attn session: backend buffer alloc failed.");
}

// Rows [from, to) of every head of t become zero.
void zero_rows(ggml_tensor* t, const PrefillAttnArgs& a, int64_t rows, int64_t from, int64_t to) {
    const size_t row_bytes = size_t(a.head_dim) * ggml_type_size(t->type);
    const size_t bytes = size_t(to - from) * row_bytes;
    if (g_prefill_zero_scratch.size() < bytes) g_prefill_zero_scratch.resize(bytes, 0);
    // One write per head, as the cleared ranges are not adjacent. With 64 rows per head, clearing
    // rows 20 to 37 of head 1 starts at row 84 and covers 17 rows.
    for (int64_t g = 0; g < a.n_kv_heads; ++g)
        ggml_backend_tensor_set(t, g_prefill_zero_scratch.data(), size_t(g * rows + from) * row_bytes, bytes);
}

}  // namespace

// Expects arguments that fused_prefill has already accepted; sizes, nulls and positions are not
// checked again here.
int fused_prefill_attn_cached(const PrefillAttnArgs& a) {
    if (!ensure_backend()) return 0;
    SessionTable& t = SessionTable::of_thread();
    const SessionKey key = key_of(a);
    PrefillAttnSession* s = t.find(key);
    if (!s) {
        s = &t.claim();
        if (const char* message = build_session(*s, key, a.scale)) return fail(message);
    }

    // The session's output tensor is about to be overwritten, so a pending download from its last
    // use has to land first.
    host_read_barrier();
    const int64_t rows = key.kv_capacity;
    ggml_backend_tensor_set(s->q, a.q, 0, size_t(a.n_heads) * size_t(a.head_dim) * size_t(a.seq_q) * 4);
    upload_kv_heads(s->k, a.k, a, rows);
    upload_kv_heads(s->v, a.v, a, rows);
    // A call with 37 keys followed by one with 20 leaves old rows 20 to 36 in each head. The mask
    // hides them, and clearing them also keeps the padding at zero.
    if (s->rows_written > a.seq_kv) {
        zero_rows(s->k, a, rows, a.seq_kv, s->rows_written);
        zero_rows(s->v, a, rows, a.seq_kv, s->rows_written);
    }
    // Kept at the longest length so far, so a later call still clears everything that may have
    // been written.
    s->rows_written = std::max(s->rows_written, a.seq_kv);
    std::vector<uint16_t>& mask = prefill_mask_scratch();
    fill_prefill_mask(mask, a, rows);
    ggml_backend_tensor_set(s->mask, mask.data(), 0, mask.size() * sizeof(uint16_t));

    if (graph_compute_checked(active_backend(), s->cgraph) != GGML_STATUS_SUCCESS)
        return fail("ggml graph compute failed for cached fused prefill attention.");
    // No resources are passed along, because the table keeps the graph's memory after the call
    // returns.
    finalize_compute_with_download(s->out, a.out, size_t(a.n_heads) * size_t(a.head_dim) * size_t(a.seq_q) * 4);
    return succeed();
}

void free_prefill_attn_sessions() { SessionTable::of_thread().release_all(); }

int prefill_attn_session_count() { return SessionTable::of_thread().count(); }

}  // namespace vxg
