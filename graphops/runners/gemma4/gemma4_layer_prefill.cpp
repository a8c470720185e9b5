// Gemma 4 layer: attention with per-head norms over the span (sliding ring or global
// cache, optional donor or prior rows), gated GELU feed-forward, per-layer embedding.
#include "runners/gemma4/gemma4_layer_prefill.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "graphops/layer_attention.h"
#include "runners/gemma4/gemma4_prefill_caches.h"
#include "runners/shared/layer_kv_graph.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/core/entry.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/fused/fused_block_graph.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg {

namespace {

constexpr const char* kArgs = "Gemma4 layer prefill: invalid arguments.";
constexpr const char* kWeights = "Gemma4 layer prefill: invalid weight descriptor.";

// The optional paths a call takes, settled once from the arguments so that validation and graph
// building cannot disagree.
struct Modes {
    bool donor, prior, exported, ple;
    int64_t keys;  // key rows of the attention; the span is the last n_tokens of them
};

// A donor wins over everything else: it turns off prior rows and the export, since no new keys or
// values are computed then. Prior rows count only for a sliding layer; a global one reads its past
// from its own cache. An option whose pointers or counts are incomplete is mostly just switched
// off, but prior keys without values and a per-layer input without its post norm are refused in
// check_args.
Modes modes_of(const Gemma4LayerArgs& a) {
    Modes m{};
    m.donor = a.use_donor && a.donor_k && a.donor_v && a.n_donor >= 1;
    m.prior = !m.donor && a.n_prior >= 1 && a.sliding && a.prior_k;
    m.exported = !m.donor && a.k_out && a.v_out;
    m.ple = a.ple_input && a.ple_gate.data && a.ple_proj.data && a.ple_dim >= 1;
    // Examples for a span of 8 tokens at start_pos 100: a global layer attends over 108 keys, a
    // sliding layer with 20 prior rows over 28, and a sliding layer without prior rows over the 8
    // of the span alone.
    if (m.donor) m.keys = a.n_donor;
    else if (m.prior) m.keys = int64_t(a.n_prior) + a.n_tokens;
    else m.keys = int64_t(a.n_tokens) + (!a.sliding && a.start_pos >= 1 ? a.start_pos : 0);
    return m;
}

// Refuses bad arguments before any tensor exists, so nothing of the caller's has been touched when
// it fails. The first test also guards the arithmetic below it: the later checks rely on positive
// sizes and a non-negative start_pos. On success cache_bytes holds the size of one cache, keys or
// values.
bool check_args(const Gemma4LayerArgs& a, const Modes& m, int64_t& cache_bytes) {
    if (!a.hidden || !a.attn_norm || !a.q_norm || (!m.donor && !a.k_norm) || !a.post_attn_norm ||
        !a.pre_ffn_norm || !a.post_ffn_norm || (!m.donor && (!a.k_cache || !a.v_cache)) || a.hidden_size < 1 ||
        a.n_tokens < 1 || a.n_heads < 1 || a.n_kv_heads < 1 || a.head_dim < 1 || a.n_heads % a.n_kv_heads != 0 ||
        a.cache_rows < 1 || a.start_pos < 0 || a.rope_dims < 1 || a.rope_dims > a.head_dim || a.rope_dims % 2 != 0 ||
        (m.ple && !a.ple_post_norm))
        return fail(kArgs);
    // Sliding layers rotate by the base frequency alone, so their factors are ignored and a short
    // array is no error there.
    const bool factors = a.freq_factors && !a.sliding;
    if (factors && a.n_freq_factors < a.rope_dims / 2)
        return fail("Gemma4 layer prefill: fewer frequency factors than rotary dimension pairs.");
    if (m.prior && !a.prior_v) return fail("Gemma4 layer prefill: prior keys were given without prior values.");
    // Positions and mask columns are int32 in the graph and in the thread's arrays.
    if (int64_t(a.start_pos) + a.n_tokens - 1 > INT32_MAX)
        return fail("Gemma4 layer prefill: the span ends past the largest position.");
    if (m.keys > INT32_MAX) return fail("Gemma4 layer prefill: the prior rows and the span are more keys than a mask holds.");
    // The span's own rows are the last n_tokens of the keys, so a donor with fewer rows would put
    // the span's start before row 0.
    if (m.donor && a.n_donor < a.n_tokens) return fail("Gemma4 layer prefill: the donor holds fewer rows than the span.");
    // Written as a subtraction because start_pos + n_tokens could overflow an int. A sliding layer
    // needs no such check, as its writes wrap around the ring.
    if (!a.sliding && a.n_tokens > a.cache_rows - a.start_pos)
        return fail("Gemma4 layer prefill: the span does not fit the KV cache.");
    // A negative size marks a cache that cannot be described; it is refused together with the
    // unsupported types.
    cache_bytes = layer_kv_bytes(a.kv_type, a.head_dim, a.cache_rows, a.n_kv_heads);
    if (!layer_kv_type_supported(a.kv_type) || cache_bytes < 0)
        return fail("Gemma4 layer prefill: only F32/F16 KV caches are supported.");
    // One matrix projects queries, keys and values together. With 8 heads, 2 key-value heads and
    // head_dim 256 it has 2048 + 2 * 512 = 3072 outputs; with a donor only the 2048 query outputs
    // are required.
    const int64_t qd = int64_t(a.n_heads) * a.head_dim, kvd = int64_t(a.n_kv_heads) * a.head_dim;
    // The gate and up projections share one matrix, so its output count is twice the feed-forward
    // width and must be even. The down matrix takes one half as its input.
    const int64_t inter2 = a.gate_up.ne1;
    if (!layer_weight_fits(a.wqkv, a.hidden_size, m.donor ? qd : qd + 2 * kvd) ||
        !layer_weight_fits(a.wo, qd, a.hidden_size) || inter2 < 2 || inter2 % 2 != 0 ||
        !layer_weight_fits(a.gate_up, a.hidden_size, inter2) || !layer_weight_fits(a.down, inter2 / 2, a.hidden_size))
        return fail(kWeights);
    if (m.ple && (!layer_weight_fits(a.ple_gate, a.hidden_size, a.ple_dim) ||
                  !layer_weight_fits(a.ple_proj, a.ple_dim, a.hidden_size)))
        return fail(kWeights);
    return true;
}

// Normalises each head before rotating it, so w scales unrotated elements. Only the first
// rope_dims elements of a head are rotated, and null factors leave the base frequency as it is.
ggml_tensor* norm_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* pos, ggml_tensor* factors,
                       const Gemma4LayerArgs& a) {
    ggml_tensor* n = rms_norm_scaled(ctx, x, a.rms_eps, w);
    return ggml_rope_ext(ctx, n, pos, factors, a.rope_dims, GGML_ROPE_TYPE_NEOX, 0, a.rope_freq_base, 1.0f, 0.0f,
                         1.0f, 0.0f, 0.0f);
}

// Rows [row, row + n) of every head of t [head_dim, tokens, heads].
ggml_tensor* span_rows(ggml_context* ctx, ggml_tensor* t, int64_t row, int64_t n) {
    // A view, not a copy: it shares t's memory and keeps its strides, so it is only as contiguous
    // as the rows it selects.
    return ggml_view_3d(ctx, t, t->ne[0], n, t->ne[2], t->nb[1], t->nb[2], size_t(row) * t->nb[1]);
}

// The span's cache writes in graph order: keys, values, then their wrapped parts.
std::vector<ggml_tensor*> cache_writes(ggml_context* ctx, const Gemma4LayerArgs& a, ggml_tensor* kc,
                                       ggml_tensor* vc, ggml_tensor* k_new, ggml_tensor* v_new) {
    // The caller has checked that a global span fits behind start_pos, so it goes in as one block
    // per cache.
    if (!a.sliding)
        return {write_cache_rows(ctx, kc, k_new, a.start_pos), write_cache_rows(ctx, vc, v_new, a.start_pos)};
    const RingWrite r = gemma4_ring_write(a.start_pos, a.n_tokens, a.cache_rows);
    // Skipped rows are left out of the source as well as of the target: reading starts at token
    // r.skip, the first one that survives in the ring.
    std::vector<ggml_tensor*> w{write_cache_rows(ctx, kc, span_rows(ctx, k_new, r.skip, r.first), r.r0),
                                write_cache_rows(ctx, vc, span_rows(ctx, v_new, r.skip, r.first), r.r0)};
    if (r.wrapped > 0) {
        // The tail continues in the source where the first part stopped and lands at ring row 0.
        w.push_back(write_cache_rows(ctx, kc, span_rows(ctx, k_new, r.skip + r.first, r.wrapped), 0));
        w.push_back(write_cache_rows(ctx, vc, span_rows(ctx, v_new, r.skip + r.first, r.wrapped), 0));
    }
    return w;
}

// Clearing bit 64 maps 576 to 512 and leaves 512 alone, so exactly these two sizes match.
bool wide_head(int head_dim) { return (head_dim & ~64) == 512; }

}  // namespace

// Splits a span into at most two runs of ring rows. 40 tokens at position 1000 in a 512-row ring
// give r0 = 488, first = 24 and wrapped = 16. A span longer than the ring keeps only its newest
// rows, so no ring row is written twice: 600 tokens from position 0 give skip = 88, r0 = 88, first
// = 424 and wrapped = 88.
RingWrite gemma4_ring_write(int64_t start_pos, int64_t n_tokens, int64_t cache_rows) {
    RingWrite r{};
    r.skip = std::max<int64_t>(n_tokens - cache_rows, 0);
    const int64_t keep = std::min(n_tokens, cache_rows);
    // The second modulo keeps the row in range even for a negative start, where the C++ remainder
    // would be negative.
    r.r0 = ((start_pos + r.skip) % cache_rows + cache_rows) % cache_rows;
    r.first = std::min(keep, cache_rows - r.r0);
    r.wrapped = keep - r.first;
    return r;
}

// Runs one layer over the span as a single graph: validate, create tensors, build, allocate,
// upload, compute, download. The order of the last four matters, because tensors have no storage
// to fill before allocation. hidden is both input and output and is overwritten only after the
// compute has succeeded. Returns 0 on each failure path.
int gemma4_layer_prefill(const Gemma4LayerArgs& a) {
    if (!ensure_backend()) return 0;
    const Modes m = modes_of(a);
    int64_t cache_bytes = 0;
    if (!check_args(a, m, cache_bytes)) return 0;
    const int64_t hd = a.head_dim, nh = a.n_heads, nkv = a.n_kv_heads, nt = a.n_tokens, n = m.keys;

    LayerCall call;
    if (!call.init(32ull << 20)) return fail("Failed to create context for Gemma4 layer prefill.");
    ggml_context* ctx = call.ctx();
    const int weights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS, compute = GGML_BACKEND_BUFFER_USAGE_COMPUTE;
    ggml_tensor* x = call.input(GGML_TYPE_F32, a.hidden_size, nt);
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.hidden_size, nt);
    ggml_tensor* attn_norm = call.vector(a.attn_norm, a.hidden_size, true, weights);
    ggml_tensor* post_attn_norm = call.vector(a.post_attn_norm, a.hidden_size, true, weights);
    ggml_tensor* pre_ffn_norm = call.vector(a.pre_ffn_norm, a.hidden_size, true, weights);
    ggml_tensor* post_ffn_norm = call.vector(a.post_ffn_norm, a.hidden_size, true, weights);
    ggml_tensor* q_norm = call.vector(a.q_norm, hd, true, weights);
    ggml_tensor* k_norm = m.donor ? nullptr : call.vector(a.k_norm, hd, true, weights);
    ggml_tensor* wqkv = call.weight(a.wqkv);
    ggml_tensor* wo = call.weight(a.wo);
    const BoundWeight gate_up{call.weight(a.gate_up), a.gate_up.data, a.gate_up.bytes};
    const BoundWeight down{call.weight(a.down), a.down.data, a.down.bytes};
    const ggml_type kt = ggml_type(a.kv_type);
    ggml_tensor *kc = nullptr, *vc = nullptr;
    // With a donor the layer owns no cache: k_cache and v_cache may be null and are never written.
    if (!m.donor) {
        kc = ggml_new_tensor_3d(ctx, kt, hd, a.cache_rows, nkv);
        vc = ggml_new_tensor_3d(ctx, kt, hd, a.cache_rows, nkv);
        bind_written_cache(call.bc, kc, a.k_cache, size_t(cache_bytes));
        bind_written_cache(call.bc, vc, a.v_cache, size_t(cache_bytes));
    }
    const int64_t rows_of = hd * nkv;
    ggml_tensor *prior_k = nullptr, *prior_v = nullptr, *donor_k = nullptr, *donor_v = nullptr;
    ggml_tensor *k_out = nullptr, *v_out = nullptr;
    // Binds caller memory laid out as [head_dim, rows, key-value heads] in float32. The caller's
    // arrays must hold rows * head_dim * n_kv_heads floats, whatever type the caches have.
    auto rows_tensor = [&](const float* data, int64_t rows, int usage) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, rows, nkv);
        bind_host_tensor(call.bc, t, data, size_t(rows * rows_of) * sizeof(float), false, usage);
        return t;
    };
    if (m.prior) {
        prior_k = rows_tensor(a.prior_k, a.n_prior, weights);
        prior_v = rows_tensor(a.prior_v, a.n_prior, weights);
    }
    if (m.donor) {
        donor_k = rows_tensor(a.donor_k, a.n_donor, weights);
        donor_v = rows_tensor(a.donor_v, a.n_donor, weights);
    }
    // The graph writes into these two, so they are bound for compute use, unlike the prior and
    // donor rows, which it only reads.
    if (m.exported) {
        k_out = rows_tensor(a.k_out, nt, compute);
        v_out = rows_tensor(a.v_out, nt, compute);
    }
    ggml_tensor *ple_in = nullptr, *ple_gate = nullptr, *ple_proj = nullptr, *ple_post = nullptr;
    if (m.ple) {
        ple_in = call.input(GGML_TYPE_F32, a.ple_dim, nt);
        ple_gate = call.weight(a.ple_gate);
        ple_proj = call.weight(a.ple_proj);
        ple_post = call.vector(a.ple_post_norm, a.hidden_size, true, weights);
    }
    // The thread's arrays change between calls at the same address: never device-copied.
    const std::vector<int32_t>& positions = gemma4_positions(a.start_pos, int32_t(nt));
    ggml_tensor* pos = call.input(GGML_TYPE_I32, nt);
    bind_host_tensor(call.bc, pos, positions.data(), positions.size() * sizeof(int32_t), false, weights);
    // One row per span token and one column per key. The column count has to equal the rows of
    // keys and values assembled below.
    const std::vector<uint16_t>& mask_host = gemma4_mask(a.start_pos, int32_t(nt), int32_t(n), a.sliding != 0, a.window);
    ggml_tensor* mask = call.input(GGML_TYPE_F16, n, nt);
    bind_host_tensor(call.bc, mask, mask_host.data(), mask_host.size() * sizeof(uint16_t), false, weights);
    ggml_tensor* factors = nullptr;
    // Rope reads the first rope_dims/2 factors: a larger count names nothing more.
    if (a.freq_factors && !a.sliding)
        factors = call.input(GGML_TYPE_F32, std::min(a.n_freq_factors, a.rope_dims / 2));

    BonsaiGraphScope bonsai;
    // The columns of p hold the query heads first, then the key heads, then the value heads; the
    // offsets 0, nh and nh + nkv below rely on that order.
    ggml_tensor* p = bonsai_mul_mat(ctx, wqkv, rms_norm_scaled(ctx, x, a.rms_eps, attn_norm), a.wqkv.data);
    ggml_tensor* q = norm_rope(ctx, head_columns(ctx, p, 0, nh, hd), q_norm, pos, factors, a);
    q = tokens_by_head(ctx, q);
    // Donor rows enter the attention as they are, with no norm or rotation here, so they must
    // already carry both.
    ggml_tensor *keys = donor_k, *values = donor_v, *k_new = nullptr, *v_new = nullptr;
    if (!m.donor) {
        ggml_tensor* k = norm_rope(ctx, head_columns(ctx, p, nh, nkv, hd), k_norm, pos, factors, a);
        // Values get an RMS norm without a learned weight and are not rotated.
        ggml_tensor* v = ggml_rms_norm(ctx, head_columns(ctx, p, nh + nkv, nkv, hd), a.rms_eps);
        // Made contiguous once, because the attention, the cache writes and the export all read
        // the same rows.
        k_new = ggml_cont(ctx, tokens_by_head(ctx, k));
        v_new = ggml_cont(ctx, tokens_by_head(ctx, v));
        // Past rows go in front of the fresh ones along the token dimension, which matches the
        // mask, where the span holds the last columns. The fresh rows come from k_new and v_new
        // and not from the cache, so the attention does not depend on the cache writes having run.
        if (m.prior) {
            keys = ggml_concat(ctx, prior_k, k_new, 1);
            values = ggml_concat(ctx, prior_v, v_new, 1);
        } else if (!a.sliding) {
            keys = past_then_fresh(ctx, kc, a.start_pos, k_new);
            values = past_then_fresh(ctx, vc, a.start_pos, v_new);
        } else {
            keys = k_new;
            values = v_new;
        }
    }

    // Head sizes 512 and 576 without a kernel for this length run on whole 256-row blocks.
    std::vector<uint16_t> padded_mask;
    ggml_tensor* padded = nullptr;
    if (wide_head(a.head_dim) && n % 256 != 0) {
        // The probe only serves to ask the backend about this shape; it is never added to the
        // graph, so it costs no compute.
        ggml_tensor* probe = ggml_flash_attn_ext(ctx, q, keys, values, mask, 1.0f, 0.0f, 0.0f);
        ggml_prec_set_acc(probe, GGML_PREC_F32);
        if (!backend_supports_op(probe)) {
            // Rounds up to a multiple of 256: 300 keys become 512, with 212 zero rows appended
            // behind the real ones.
            const int64_t np = (n + 255) / 256 * 256;
            keys = ggml_pad(ctx, keys, 0, int(np - n), 0, 0);
            values = ggml_pad(ctx, values, 0, int(np - n), 0, 0);
            // The span still begins at column n - nt, counted without the padding. The vector is
            // declared outside this block because its contents are uploaded only after allocation.
            fill_layer_mask(padded_mask, nt, np, n - nt, a.sliding ? a.window : 0);
            padded = call.input(GGML_TYPE_F16, np, nt);
        }
    }
    ggml_tensor* attn = vxg_flash_attn_ext_guarded(ctx, active_backend(), "Gemma4 layer prefill", q, keys, values,
                                                   padded ? padded : mask, 1.0f, 0.0f, 0.0f, nullptr, GGML_PREC_F32);
    // Joins the heads of each token into one column of nh * hd elements, the input width of wo.
    ggml_tensor* o = ggml_mul_mat(ctx, wo, ggml_reshape_2d(ctx, attn, nh * hd, nt));

    // Collected here and expanded into the graph later, since the layer's output does not depend
    // on them.
    std::vector<ggml_tensor*> writes;
    if (!m.donor) writes = cache_writes(ctx, a, kc, vc, k_new, v_new);
    if (m.exported) {
        writes.push_back(ggml_cpy(ctx, k_new, k_out));
        writes.push_back(ggml_cpy(ctx, v_new, v_out));
        ggml_set_output(k_out);
        ggml_set_output(v_out);
    }

    // The norm is applied to the attention output before the residual is added, so x itself passes
    // through unnormalised. The feed-forward below follows the same pattern with h1.
    ggml_tensor* h1 = ggml_add(ctx, rms_norm_scaled(ctx, o, a.rms_eps, post_attn_norm), x);
    ggml_tensor* d = gated_ffn(ctx, gate_up, down, rms_norm_scaled(ctx, h1, a.rms_eps, pre_ffn_norm), a.gate_up.ne1 / 2,
                               true);
    ggml_tensor* h2 = ggml_add(ctx, rms_norm_scaled(ctx, d, a.rms_eps, post_ffn_norm), h1);
    if (m.ple) {
        // The gate matrix brings the hidden state down to ple_dim, where it weights the per-layer
        // input element by element. The result is projected back to hidden_size, normalised and
        // added.
        ggml_tensor* g = ggml_mul(ctx, ggml_gelu(ctx, ggml_mul_mat(ctx, ple_gate, h2)), ple_in);
        h2 = ggml_add(ctx, h2, rms_norm_scaled(ctx, ggml_mul_mat(ctx, ple_proj, g), a.rms_eps, ple_post));
    }
    // A scale within 1e-6 of 1 adds no node.
    if (std::fabs(a.out_scale - 1.0f) > 1e-6f) h2 = ggml_scale(ctx, h2, a.out_scale);
    ggml_tensor* copy = ggml_cpy(ctx, h2, out);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 1024, false);
    // Without these calls the cache writes and exports would be missing from the graph, because
    // nothing leading to copy uses their results. They are expanded first, in the order
    // cache_writes returned them.
    for (ggml_tensor* w : writes) ggml_build_forward_expand(graph, w);
    ggml_build_forward_expand(graph, copy);

    if (!call.allocate_reusing(graph, false)) return fail("Failed to allocate buffer for Gemma4 layer prefill.");
    host_read_barrier();
    if (!perform_host_uploads(call.bc)) return fail("Failed to allocate buffer for Gemma4 layer prefill.");
    ggml_backend_tensor_set(x, a.hidden, 0, ggml_nbytes(x));
    // The optional inputs exist only if their path was built, so each is uploaded under its own
    // test.
    if (padded) ggml_backend_tensor_set(padded, padded_mask.data(), 0, ggml_nbytes(padded));
    // The byte count comes from the tensor, so at most rope_dims / 2 factors are read from the
    // caller's array however many it names.
    if (factors) ggml_backend_tensor_set(factors, a.freq_factors, 0, ggml_nbytes(factors));
    if (ple_in) ggml_backend_tensor_set(ple_in, a.ple_input, 0, ggml_nbytes(ple_in));
    if (!call.compute(graph, "Graph compute failed for Gemma4 layer prefill.")) return 0;
    // Export buffers read in place already hold the span's rows.
    if (k_out && k_out->data != a.k_out) finalize_compute_with_download(k_out, a.k_out, ggml_nbytes(k_out));
    if (v_out && v_out->data != a.v_out) finalize_compute_with_download(v_out, a.v_out, ggml_nbytes(v_out));
    call.download(out, a.hidden);
    return succeed();
}

}  // namespace vxg

// Flat C entry point: packs the arguments into one struct, with each weight's pointer, type, shape
// and byte size grouped, and runs the layer inside the guard with 0 as its failure result.
extern "C" int VXGgml_Gemma4LayerPrefill(
    float* hidden, int hidden_size, int n_tokens, const float* attn_norm, const void* wqkv, int wqkv_type,
    int64_t wqkv_ne0, int64_t wqkv_ne1, float rope_freq_base, float out_scale, float rms_eps, int64_t wqkv_bytes,
    const float* q_norm, const float* k_norm, const void* wo, int wo_type, int64_t wo_ne0, int64_t wo_ne1,
    int64_t wo_bytes, const float* post_attn_norm, const float* pre_ffn_norm, const void* w_gate_up,
    int gate_up_type, int64_t gate_up_ne0, int64_t gate_up_ne1, int64_t gate_up_bytes, const void* w_down,
    int down_type, int64_t down_ne0, int64_t down_ne1, int64_t down_bytes, const float* post_ffn_norm,
    void* k_cache, void* v_cache, int n_heads, int n_kv_heads, int head_dim, int cache_rows, int start_pos,
    int sliding, int window, int rope_dims, const float* rope_freq_factors, int n_freq_factors,
    const float* prior_k, const float* prior_v, int n_prior, const float* ple_input, int ple_dim,
    const void* ple_gate, int ple_gate_type, int64_t ple_gate_ne0, int64_t ple_gate_ne1, int64_t ple_gate_bytes,
    const void* ple_proj, int ple_proj_type, int64_t ple_proj_ne0, int64_t ple_proj_ne1, int64_t ple_proj_bytes,
    const float* ple_post_norm, float* k_out, float* v_out, int use_donor, const float* donor_k,
    const float* donor_v, int n_donor, int kv_type) {
    // The initialiser is positional. A parameter added or moved must keep the field order of
    // Gemma4LayerArgs, because two swapped neighbours of the same type would still compile.
    const vxg::Gemma4LayerArgs a{hidden,
                                 hidden_size,
                                 n_tokens,
                                 attn_norm,
                                 {wqkv, wqkv_type, wqkv_ne0, wqkv_ne1, wqkv_bytes},
                                 rope_freq_base,
                                 out_scale,
                                 rms_eps,
                                 q_norm,
                                 k_norm,
                                 {wo, wo_type, wo_ne0, wo_ne1, wo_bytes},
                                 post_attn_norm,
                                 pre_ffn_norm,
                                 {w_gate_up, gate_up_type, gate_up_ne0, gate_up_ne1, gate_up_bytes},
                                 {w_down, down_type, down_ne0, down_ne1, down_bytes},
                                 post_ffn_norm,
                                 k_cache,
                                 v_cache,
                                 n_heads,
                                 n_kv_heads,
                                 head_dim,
                                 cache_rows,
                                 start_pos,
                                 sliding,
                                 window,
                                 rope_dims,
                                 rope_freq_factors,
                                 n_freq_factors,
                                 prior_k,
                                 prior_v,
                                 n_prior,
                                 ple_input,
                                 ple_dim,
                                 {ple_gate, ple_gate_type, ple_gate_ne0, ple_gate_ne1, ple_gate_bytes},
                                 {ple_proj, ple_proj_type, ple_proj_ne0, ple_proj_ne1, ple_proj_bytes},
                                 ple_post_norm,
                                 k_out,
                                 v_out,
                                 use_donor,
                                 donor_k,
                                 donor_v,
                                 n_donor,
                                 kv_type};
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Gemma4 layer prefill."},
                              0, [&] { return vxg::gemma4_layer_prefill(a); });
}
