// The prefill-attention entry points, their one-off flash and explicit graphs.
#include <initializer_list>
#include <vector>

#include "ggml-backend.h"
#include "graphops/attention.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/core/entry.h"
#include "runtime/graph/held_graph_resources.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/attention/prefill_attention.h"
#include "runtime/graph/graph_support.h"
#include "runtime/memory/span_math.h"

namespace vxg {

namespace {

// Checks a prefill-attention call and sends it down one of three paths: the cached graph when the
// score count is small, a one-off flash-attention graph when it is large, or a one-off explicit
// graph of matrix products and a soft-max. The exported entries pack their arguments into one
// struct and meet in the same chooser. The one-off graphs hand their memory to the download step,
// because a deferred result can outlast the call that built them. A thread-local flag, raised by
// the diffusion entry while it runs, keeps F32 calls on the explicit graph.
constexpr uint64_t kOneOffContextBytes = 4194304;

// Read in two places: the F32 entry uses it to rule out the cached and flash paths, and the
// explicit graph uses it to leave the score precision at its default. Being thread-local, it does
// not affect calls running on other threads.
thread_local bool g_prefill_match_per_op_precision = false;

// The wording of one entry's failures.
struct PrefillMessages {
    // Goes to the entry guard; the other messages are reported through fail.
    const char* unknown;
    const char* invalid_dimensions;
    const char* invalid_positions;
    const char* context;
    const char* tensors;
    const char* qk;
    const char* softmax;
    const char* sv;
    const char* copy;
    const char* buffer;
    const char* compute;
};

// Filled by position, so the strings must keep the field order of PrefillMessages. The fields
// share one type, and a swapped pair would still compile.
constexpr PrefillMessages kF32Messages{
    "Unknown fused prefill attention failure.",
    "Invalid dimensions for fused prefill attention.",
    "Query positions beyond the key/value rows for fused prefill attention.",
    "Failed to create ggml context for fused prefill attention.",
    "Failed to create ggml tensors for fused prefill attention.",
    "Failed to create Q*K^T matmul node.",
    "Failed to create softmax node.",
    "Failed to create scores*V matmul node.",
    "Failed to create output copy node.",
    "Failed to allocate backend buffer for fused prefill attention.",
    "ggml graph compute failed for fused prefill attention.",
};

constexpr PrefillMessages kF16Messages{
    "Unknown fused prefill attention (F16 KV) failure.",
    "Invalid dimensions for fused prefill attention (F16 KV).",
    "Query positions beyond the key/value rows for fused prefill attention (F16 KV).",
    "Failed to create ggml context for fused prefill attention (F16 KV).",
    "Failed to create ggml tensors for fused prefill attention (F16 KV).",
    "Failed Q*K^T (F16 KV).",
    "Failed softmax (F16 KV).",
    "Failed scores*V (F16 KV).",
    "Failed output cpy (F16 KV).",
    "Failed to allocate backend buffer for fused prefill attention (F16 KV).",
    "ggml graph compute failed for fused prefill attention (F16 KV).",
};

// Also the size of q, which has the same element count in a different order.
size_t out_bytes(const PrefillAttnArgs& a) { return size_t(a.n_heads) * size_t(a.head_dim) * size_t(a.seq_q) * 4; }

// Null, or the message that refuses the call before any graph is built.
const char* refusal(const PrefillAttnArgs& a, const PrefillMessages& m) {
    // Null buffers share the dimensions message, and a call that breaks both rules reports its
    // dimensions first.
    if (!a.q || !a.k || !a.v || !a.out || !prefill_dimensions_valid(a)) return m.invalid_dimensions;
    if (!prefill_positions_valid(a)) return m.invalid_positions;
    return nullptr;
}

// Whether the device could hold the call's tensors: query, output, keys, values and the
// mask, with the scores and their soft-max when the graph materialises them. The sizes
// come from counts alone, so an impossible one is refused before any graph is built.
bool device_holds(const PrefillAttnArgs& a, bool scores) {
    // For 4 heads, 2 key heads, head_dim 8, 5 queries and 37 F32 keys: q is 640 bytes, keys 2368,
    // the mask 370 and the scores 2960. Counting all but the mask twice gives 12306 with scores,
    // or 6386 without.
    const uint64_t q = product_or_max({a.n_heads, a.seq_q, a.head_dim, 4});
    const uint64_t kv = product_or_max({a.n_kv_heads, a.seq_kv, a.head_dim, a.kv_f16 ? 2 : 4});
    const uint64_t mask = product_or_max({a.seq_kv, a.seq_q, 2});
    const uint64_t s = scores ? product_or_max({a.n_heads, a.seq_q, a.seq_kv, 4}) : 0;
    return device_can_hold({q, q, kv, kv, mask, s, s});
}

int64_t cached_score_elements(const PrefillAttnArgs& a) {
    // Uses padded rows because the cached graph allocates that many. 256 queries, 200 heads and
    // 1000 keys count as 256 * 200 * 1024 = 52428800, just over kPrefillCachedScoreLimit, so such
    // a call leaves the cached path.
    return int64_t(a.seq_q) * int64_t(a.n_heads) * prefill_padded_kv_rows(a.seq_kv);
}

// Token-major [rows][heads * head_dim] becomes head-major [head_dim, rows, heads].
ggml_tensor* head_major(ggml_context* ctx, ggml_tensor* t, int64_t head_dim, int64_t heads) {
    // ne[1] is the row count of the 2D input. The reshape splits each row into heads without
    // moving data; the copy into the new order happens in ggml_cont.
    ggml_tensor* r = ggml_reshape_3d(ctx, t, head_dim, heads, t->ne[1]);
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

// Computes softmax(scale * Q * K^T + mask) * V on a graph used once. Layout 1 takes token-major
// buffers and adds nodes that regroup them by head; other values take head-major buffers as they
// are.
int explicit_prefill_graph(const PrefillAttnArgs& a, int32_t layout, const PrefillMessages& m) {
    // fused_prefill has already checked the inputs and output; this repeats the test with the
    // score and soft-max tensors, which this graph has to store in full.
    if (!device_holds(a, true)) return fail(m.buffer);
    GraphResources g;
    if (!g.pooled.init(kOneOffContextBytes)) return fail(m.context);
    ggml_context* ctx = g.pooled.get();
    const ggml_type kv_type = a.kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // Widened to 64 bits so that products such as a.n_heads * hd are too.
    const int64_t hd = a.head_dim;
    ggml_tensor *q, *k, *v;
    if (layout == 1) {
        q = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_heads * hd, a.seq_q);
        // F32 regardless of kv_type, which holds because the F16 entry fixes layout 0 and so does
        // not come here.
        k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_kv_heads * hd, a.seq_kv);
        v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_kv_heads * hd, a.seq_kv);
    } else {
        q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, a.seq_q, a.n_heads);
        k = ggml_new_tensor_3d(ctx, kv_type, hd, a.seq_kv, a.n_kv_heads);
        v = ggml_new_tensor_3d(ctx, kv_type, hd, a.seq_kv, a.n_kv_heads);
    }
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_heads * hd, a.seq_q);
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, a.seq_kv, a.seq_q, 1, 1);
    if (!q || !k || !v || !out || !mask) return fail(m.tensors);
    std::vector<uint16_t> host_mask;
    fill_prefill_mask(host_mask, a, a.seq_kv);

    ggml_tensor *qh = q, *kh = k, *vh = v;
    if (layout == 1) {
        qh = head_major(ctx, q, hd, a.n_heads);
        kh = head_major(ctx, k, hd, a.n_kv_heads);
        vh = head_major(ctx, v, hd, a.n_kv_heads);
    }
    // The result is (seq_kv, seq_q, n_heads). ggml repeats the key heads over the query heads:
    // with 4 query and 2 key heads, query heads 0 and 1 use key head 0, and 2 and 3 use key head
    // 1. This is why n_heads must be a multiple of n_kv_heads.
    ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);
    if (!scores) return fail(m.qk);
    // Skipped only for F32 keys under the diffusion entry; F16 keys ask for F32 precision even if
    // the flag is set.
    if (!g_prefill_match_per_op_precision || a.kv_f16) ggml_prec_set_acc(scores, GGML_PREC_F32);
    // Scores are scaled before the mask is added, so a masked key stays at minus infinity and gets
    // zero weight.
    ggml_tensor* p = ggml_soft_max_ext(ctx, scores, mask, a.scale, 0.0f);
    if (!p) return fail(m.softmax);
    // ggml_mul_mat takes dot products along the first dimension, so the values are turned to
    // (seq_kv, head_dim, heads) to line up with the probabilities. The product is (head_dim,
    // seq_q, n_heads).
    ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3)), p);
    if (!o) return fail(m.sv);
    // Puts the heads of one query next to each other, then joins them into rows of n_heads *
    // head_dim, the caller's output order.
    ggml_tensor* copy = ggml_cpy(
        ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), out->ne[0], out->ne[1]), out);
    if (!copy) return fail(m.copy);
    ggml_set_output(copy);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, copy);
    // Allocates the tensors of the context, intermediates included, so it must follow the last
    // node and precede the first upload.
    g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, active_backend()));
    if (!g.buffer) return fail(m.buffer);

    host_read_barrier();
    ggml_backend_tensor_set(q, a.q, 0, out_bytes(a));
    // With layout 1 the rows are not grouped by head. That works because the F32 entry sets
    // host_kv_rows to seq_kv, so the upload is one plain copy that ignores the order.
    upload_kv_heads(k, a.k, a, a.seq_kv);
    upload_kv_heads(v, a.v, a, a.seq_kv);
    ggml_backend_tensor_set(mask, host_mask.data(), 0, host_mask.size() * sizeof(uint16_t));
    if (graph_compute_checked(active_backend(), graph) != GGML_STATUS_SUCCESS) return fail(m.compute);
    // Passing g lets its buffer outlive this function when the download is deferred; otherwise it
    // would be freed on return while still needed.
    finalize_compute_with_download(out, a.out, out_bytes(a), &g);
    return succeed();
}

// The explicit graph, unless layout 0 allows the cached graph or flash attention.
int fused_prefill(const PrefillAttnArgs& a, int32_t layout, bool cached_and_flash, const PrefillMessages& m) {
    if (!ensure_backend()) return 0;
    if (const char* message = refusal(a, m)) return fail(message);
    if (!device_holds(a, false)) return fail(m.buffer);
    if (layout == 0 && cached_and_flash) {
        // The cached result is final, even a failure; there is no second attempt on another path.
        if (cached_score_elements(a) <= kPrefillCachedScoreLimit) return fused_prefill_attn_cached(a);
        const int flash = fused_prefill_attn_flash(a);
        // Only -1, an unsupported operation, falls through to the explicit graph. A 0 is a real
        // failure whose message is already set.
        if (flash != -1) return flash;
    }
    return explicit_prefill_graph(a, layout, m);
}

}  // namespace

// Checks no arguments itself and relies on fused_prefill having refused bad sizes, null buffers
// and positions past the keys.
int fused_prefill_attn_flash(const PrefillAttnArgs& a) {
    if (!ensure_backend()) return 0;
    GraphResources g;
    if (!g.pooled.init(kOneOffContextBytes)) return fail("Failed to create ggml context for flash prefill attention.");
    ggml_context* ctx = g.pooled.get();
    const ggml_type kv_type = a.kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a.head_dim, a.seq_q, a.n_heads);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, kv_type, a.head_dim, a.seq_kv, a.n_kv_heads);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, kv_type, a.head_dim, a.seq_kv, a.n_kv_heads);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, a.seq_kv, a.seq_q);
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, int64_t(a.n_heads) * a.head_dim, a.seq_q);
    if (!q || !k || !v || !mask || !out) return fail("Failed to create ggml tensors for flash prefill attention.");
    // q, k and v are already in (head_dim, rows, heads) order, so no regrouping nodes are needed.
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, mask, a.scale, 0.0f, 0.0f);
    if (!fa) return fail("Failed flash_attn_ext node.");
    ggml_prec_set_acc(fa, GGML_PREC_F32);
    // Asked before the buffer is allocated or data uploaded, so falling back costs little more
    // than the context.
    if (!backend_supports_op(fa)) return -1;
    // Flash attention returns (head_dim, heads, seq_q), already in output order, so a reshape is
    // enough where the explicit graph needs a permute.
    ggml_tensor* copy = ggml_cpy(ctx, ggml_reshape_2d(ctx, fa, out->ne[0], out->ne[1]), out);
    if (!copy) return fail("Failed flash output cpy node.");
    ggml_set_output(copy);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, copy);
    g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, active_backend()));
    if (!g.buffer) return fail("Failed to allocate backend buffer for flash prefill attention.");

    host_read_barrier();
    ggml_backend_tensor_set(q, a.q, 0, out_bytes(a));
    upload_kv_heads(k, a.k, a, a.seq_kv);
    upload_kv_heads(v, a.v, a, a.seq_kv);
    std::vector<uint16_t>& host_mask = prefill_mask_scratch();
    fill_prefill_mask(host_mask, a, a.seq_kv);
    ggml_backend_tensor_set(mask, host_mask.data(), 0, host_mask.size() * sizeof(uint16_t));
    if (graph_compute_checked(active_backend(), graph) != GGML_STATUS_SUCCESS)
        return fail("ggml graph compute failed for flash prefill attention.");
    finalize_compute_with_download(out, a.out, out_bytes(a), &g);
    return succeed();
}

}  // namespace vxg

extern "C" {

int VXGgml_FusedPrefillAttentionF32(const float* q, const float* k, const float* v, float* out, int32_t n_heads,
                                    int32_t n_kv_heads, int32_t head_dim, int32_t seq_q, float scale, int32_t seq_kv,
                                    int32_t pos_offset, int32_t window, int32_t layout) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, kF32Messages.unknown}, 0, [&] {
        // seq_kv appears twice because it also fills host_kv_rows: this entry expects key and
        // value buffers with exactly the rows it reads.
        const PrefillAttnArgs a{q,     k,      v,      out,        n_heads, n_kv_heads, head_dim,
                                seq_q, scale, seq_kv, seq_kv, pos_offset, window,  false};
        return fused_prefill(a, layout, !g_prefill_match_per_op_precision, kF32Messages);
    });
}

int VXGgml_DiffusionPrefillAttentionF32(const float* q, const float* k, const float* v, float* out, int32_t n_heads,
                                        int32_t n_kv_heads, int32_t head_dim, int32_t seq_q, float scale,
                                        int32_t seq_kv, int32_t pos_offset, int32_t window) {
    struct FlagScope {
        // The member initializer runs before the constructor body, so saved holds the value from
        // before the flag is raised. The destructor puts it back on every exit, and nested scopes
        // unwind correctly.
        bool saved = vxg::g_prefill_match_per_op_precision;
        FlagScope() { vxg::g_prefill_match_per_op_precision = true; }
        ~FlagScope() { vxg::g_prefill_match_per_op_precision = saved; }
    } scope;
    return VXGgml_FusedPrefillAttentionF32(q, k, v, out, n_heads, n_kv_heads, head_dim, seq_q, scale, seq_kv,
                                           pos_offset, window, 0);
}

int VXGgml_FusedPrefillAttentionF16KV(const float* q, const uint16_t* k, const uint16_t* v, float* out,
                                      int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t seq_q,
                                      float scale, int32_t seq_kv, int32_t host_kv_rows, int32_t pos_offset,
                                      int32_t window) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, kF16Messages.unknown}, 0, [&] {
        // host_kv_rows is separate here, so the caller's heads may be spaced further apart than
        // the seq_kv rows that are read.
        const PrefillAttnArgs a{q,     k,      v,      out,          n_heads,    n_kv_heads, head_dim,
                                seq_q, scale, seq_kv, host_kv_rows, pos_offset, window,     true};
        return fused_prefill(a, 0, true, kF16Messages);
    });
}

}  // extern "C"
