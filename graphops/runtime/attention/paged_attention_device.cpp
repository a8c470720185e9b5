// The device entries' two paths: a one-off graph for prefill-like sequences, a CPU loop
// for single-row (decoding) sequences.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/core/entry.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/graph/held_graph_resources.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/attention/paged_attention.h"
#include "runtime/attention/paged_attention_host_cache.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {

// Room for tensor headers and the graph, as data gets its own buffer. It also limits how many
// pieces an explicit fallback can build.
constexpr uint64_t kDeviceContextBytes = 1048576;

// Per-thread scratch kept between calls. zeros_scratch only grows, with zeros, and is only read,
// so its contents stay zero.
thread_local std::vector<float> zeros_scratch;
thread_local std::vector<uint16_t> mask_scratch;
thread_local std::vector<float> scores_scratch;

}  // namespace

// Declares tensors in the caller's row-major-by-position layout, lets the graph reorder them, then
// binds or uploads the data, computes, and passes the resources on for later release.
int paged_attention_single_seq_impl_device(const PagedSeq& a) {
    const int64_t rows = paged_attn_rounded_rows(a.kv_len, a.head_dim);
    // Checked before any context or buffer is acquired.
    if (!paged_attn_graph_fits(a, rows)) return fail("Failed to allocate backend buffer for paged attention (device).");
    GraphResources g;
    if (!g.pooled.init(kDeviceContextBytes)) return fail("Failed to acquire ggml context for paged attention (device).");
    ggml_context* ctx = g.pooled.get();
    ggml_backend_t backend = active_backend();
    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a.head_dim, a.num_heads, a.q_len);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a.head_dim, a.num_kv_heads, rows);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a.head_dim, a.num_kv_heads, rows);
    ggml_tensor* out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a.head_dim, a.num_heads, a.q_len);
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, rows, a.q_len, 1, 1);
    ggml_tensor* sinks = a.sinks ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.num_heads) : nullptr;
    // Swaps heads and rows: [head_dim, heads, rows] becomes the [head_dim, rows, heads] that
    // attention takes.
    auto heads_major = [&](ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); };
    ggml_tensor* attn = vxg_flash_attn_ext_guarded(ctx, backend, "paged attention (device)", heads_major(q),
                                                   heads_major(k), heads_major(v), mask, a.scale, 0.0f, 0.0f, sinks,
                                                   GGML_PREC_DEFAULT);
    // Attention returns [head_dim, num_heads, q_len], which is already the caller's layout, so no
    // further permute is needed.
    ggml_tensor* copy = ggml_cpy(ctx, attn, out);
    ggml_set_output(copy);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, copy);

    const size_t q_bytes = ggml_nbytes(q);
    // Binding comes before the allocation, which gives memory only to tensors that have none yet.
    // The graph only reads q, hence the const_cast; out has q's shape and type, so q_bytes fits
    // both.
    const bool q_in_place = bind_paged_host_ptr(q, const_cast<float*>(a.q), q_bytes);
    const bool out_in_place = bind_paged_host_ptr(out, a.out, q_bytes);
    g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
    if (!g.buffer) return fail("Failed to allocate backend buffer for paged attention (device).");

    if (!q_in_place) {
        // a.q may be the output of an earlier call whose device work is still pending, so the host
        // copy waits for it.
        host_read_barrier();
        ggml_backend_tensor_set(q, a.q, 0, q_bytes);
    }
    const size_t row_bytes = size_t(k->nb[2]);
    ggml_backend_tensor_set(k, a.k, 0, size_t(a.kv_len) * row_bytes);
    ggml_backend_tensor_set(v, a.v, 0, size_t(a.kv_len) * row_bytes);
    // A new buffer's contents are undefined, and a NaN there would survive both the -inf mask and
    // a zero weight. The padding rows are therefore cleared, such as 212 of them when 300 rows are
    // rounded up to 512.
    if (a.kv_len < rows) {
        const size_t tail = size_t(rows - a.kv_len) * row_bytes;
        if (zeros_scratch.size() * sizeof(float) < tail) zeros_scratch.resize(tail / sizeof(float), 0.0f);
        ggml_backend_tensor_set(k, zeros_scratch.data(), size_t(a.kv_len) * row_bytes, tail);
        ggml_backend_tensor_set(v, zeros_scratch.data(), size_t(a.kv_len) * row_bytes, tail);
    }
    // Built with the rounded column count, so padding keys are hidden too.
    fill_paged_attn_mask(mask_scratch, a, rows);
    ggml_backend_tensor_set(mask, mask_scratch.data(), 0, mask_scratch.size() * sizeof(uint16_t));
    if (sinks) ggml_backend_tensor_set(sinks, a.sinks, 0, size_t(a.num_heads) * sizeof(float));

    if (graph_compute_checked(backend, graph) != GGML_STATUS_SUCCESS)
        return fail("ggml graph compute failed for paged attention (device).");
    if (out_in_place) {
        // The compute writes the caller's memory; the next host read barrier completes it.
        g_pending_gpu_work.store(true, std::memory_order_release);
    } else {
        finalize_compute_with_download(out, a.out, q_bytes, &g);
    }
    // Ownership leaves this frame instead of ending at return, since the device may still be using
    // these buffers when the output is written in place.
    release_after_pending_work(std::move(g));
    return 1;
}

// Computes each head's soft-max by hand, in two passes over the visible keys: scores and their
// maximum first, then normalized weights applied to the values.
void paged_attention_decode_cpu_n1(const PagedSeq& a) {
    host_read_barrier();
    // First visible key. With p0 = 9 and window 4 it is 6, so keys 6 to 9 are seen; with p0 = 3
    // the window reaches the beginning and start is 0.
    const int64_t start = a.window >= 1 && int64_t(a.p0) - a.window >= 0 ? int64_t(a.p0) - a.window + 1 : 0;
    const int64_t last = std::min<int64_t>(a.kv_len, int64_t(a.p0) + 1);
    // Query heads sharing one key/value head: 8 over 2 gives 4, so heads 0 to 3 read key/value
    // head 0. num_kv_heads must be nonzero and divide num_heads.
    const int64_t hd = a.head_dim, group = a.num_heads / a.num_kv_heads, kv_row = int64_t(a.num_kv_heads) * hd;
    for (int64_t h = 0; h < a.num_heads; ++h) {
        float* o = a.out + h * hd;
        std::fill(o, o + hd, 0.0f);
        // With no visible key the head's output stays zero, even when sinks are given.
        if (start >= last) continue;
        const float* q = a.q + h * hd;
        const int64_t kvh = h / group;
        // Sized exactly to the visible range, because the exponent loop below runs over the whole
        // vector.
        scores_scratch.resize(size_t(last - start));
        float m = -INFINITY;
        for (int64_t j = start; j < last; ++j) {
            const float* k = a.k + j * kv_row + kvh * hd;
            float dot = 0.0f;
            for (int64_t d = 0; d < hd; ++d) dot += q[d] * k[d];
            scores_scratch[size_t(j - start)] = a.scale * dot;
            m = std::max(m, a.scale * dot);
        }
        float sum = 0.0f;
        // A sink joins the maximum and the denominator but adds no value, so the key weights sum
        // to less than 1. One key scoring 0 against a sink of 0 gets weight 0.5.
        if (a.sinks) {
            m = std::max(m, a.sinks[h]);
            sum = std::exp(a.sinks[h] - m);
        }
        for (float& s : scores_scratch) {
            // Subtracting the maximum keeps the exponent at or below 0, so exp cannot overflow;
            // for finite scores the largest term is 1 and sum is at least 1.
            s = std::exp(s - m);
            sum += s;
        }
        const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
        for (int64_t j = start; j < last; ++j) {
            const float* v = a.v + j * kv_row + kvh * hd;
            const float p = scores_scratch[size_t(j - start)] * inv;
            for (int64_t d = 0; d < hd; ++d) o[d] += p * v[d];
        }
    }
}

}  // namespace vxg
