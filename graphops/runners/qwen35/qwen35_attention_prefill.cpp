// Qwen 3.5 gated attention over a span: fused projection with per-head query gates,
// per-head norms, rotary embedding, causal attention over the cache rows before the span.
#include "runners/qwen35/qwen35_attention_prefill.h"

#include <cmath>
#include <vector>

#include "graphops/layer_attention.h"
#include "runners/qwen35/qwen35_attention_tp_pending.h"
#include "runners/qwen35/qwen35_decode_check.h"
#include "runners/shared/layer_kv_graph.h"
#include "runtime/core/backend.h"
#include "runtime/memory/cache_sync.h"
#include "runtime/core/entry.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/fused/fused_block_graph.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {

constexpr const char* kArgs = "Qwen3.5 attention layer prefill: invalid arguments.";

// Both modes take one position per token, which is how the position tensor is sized; ggml's
// multi-section modes expect four.
bool rope_mode_supported(int mode) { return mode == 0 || mode == GGML_ROPE_TYPE_NEOX; }

// Refuses what would make ggml abort or write past a head's cache block.
bool check_args(const Qwen35AttnArgs& a, int64_t& cache_bytes) {
    // The tests for values below 1 precede the modulo, so n_kv_heads of 0 never divides. The
    // rotary width must be explicit, even and no wider than the head, because rotation works on
    // pairs; nothing is clamped here, unlike in the one-token decode.
    if (!a.hidden || !a.attn_norm || !a.q_norm || !a.k_norm || !a.k_cache || !a.v_cache || a.hidden_size < 1 ||
        a.n_tokens < 1 || a.n_heads < 1 || a.n_kv_heads < 1 || a.head_dim < 1 || a.n_heads % a.n_kv_heads != 0 ||
        a.rope_dims < 1 || a.rope_dims > a.head_dim || a.rope_dims % 2 != 0 || !rope_mode_supported(a.rope_mode))
        return fail(kArgs);
    // Written as a subtraction so that start plus length cannot overflow. With 64 rows and a start
    // of 60, 4 tokens fit and 5 are refused.
    if (a.start_pos < 0 || a.cache_rows < 1 || a.n_tokens > a.cache_rows - a.start_pos)
        return fail("Qwen3.5 attention layer prefill: the span does not fit the KV cache.");
    cache_bytes = layer_kv_bytes(a.kv_type, a.head_dim, a.cache_rows, a.n_kv_heads);
    if (!layer_kv_type_supported(a.kv_type) || cache_bytes < 0)
        return fail("Qwen3.5 attention layer prefill: only F32/F16 KV caches are supported.");
    // The fused projection must yield a query and a gate per query head plus a key and a value per
    // key/value head: 8 and 2 heads of 64 need 2*512 + 2*128 = 1280 outputs.
    const int64_t qd = int64_t(a.n_heads) * a.head_dim, kvd = int64_t(a.n_kv_heads) * a.head_dim;
    if (!layer_weight_fits(a.wqkv, a.hidden_size, 2 * qd + 2 * kvd) || !layer_weight_fits(a.wo, qd, a.hidden_size))
        return fail("Qwen3.5 attention layer prefill: invalid weight descriptor.");
    return true;
}

// Used for queries and keys alike, each with its own norm weights. The input is head_dim by heads
// by tokens, so the third dimension matches the position list. Components beyond rope_dims are
// left unrotated.
ggml_tensor* head_norm_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* pos,
                            const Qwen35AttnArgs& a) {
    ggml_tensor* n = rms_norm_scaled(ctx, x, a.rms_eps, w);
    return ggml_rope_ext(ctx, n, pos, nullptr, a.rope_dims, a.rope_mode, 0, a.rope_freq_base, a.rope_freq_scale,
                         0.0f, 1.0f, 0.0f, 0.0f);
}

// Takes the place of compute: the built graph is split at boundary and stored in the pending
// record together with the memory it lives in, so it survives the destruction of call. Nothing is
// computed here; the record notes which tensor belongs in the caller's hidden buffer and how many
// bytes it has.
int hand_over_plan(LayerCall& call, ggml_cgraph* graph, ggml_tensor* boundary, ggml_tensor* out,
                   const Qwen35AttnArgs& a) {
    Q35AttnTpPending& rec = active_pending(g_q35_attn_tp);
    rec.plan.reset();
    rec.plan.graph = graph;
    rec.plan.boundary = {boundary};
    // The split comes before the ownership moves, so on failure call still owns its memory and
    // releases it as usual, while the caller's plan pointer stays null.
    if (!tp_plan_segments(rec.plan, {boundary})) {
        rec.reset();
        return 0;
    }
    rec.plan.output_tensor = out;
    rec.plan.output_host = a.hidden;
    rec.plan.output_bytes = size_t(a.n_tokens) * size_t(a.hidden_size) * sizeof(float);
    // From here the record owns the context and buffers. The tensor pointers already stored in the
    // plan depend on them staying alive.
    rec.context = std::move(call.g.pooled);
    rec.buffer = std::move(call.g.buffer);
    rec.host_buffers = std::move(call.bc.buffers);
    // A moved-from vector is only guaranteed to be valid, not empty; clearing it leaves call with
    // no buffers to release.
    call.bc.buffers.clear();
    // Caches in call memory have no device copy to keep the span's rows.
    for (const HostUpload& w : call.bc.write_backs)
        rec.plan.extra_downloads.push_back({w.tensor, const_cast<void*>(w.host), ggml_nbytes(w.tensor)});
    *a.plan_out = &rec.plan;
    return succeed();
}

}  // namespace

// Either runs the span at once or prepares a plan for later execution. Both paths share the
// checks, graph and uploads and part only at the end. Hidden holds n_tokens rows of hidden_size
// floats, replaced by input plus attention output.
int qwen35_attention_prefill(const Qwen35AttnArgs& a) {
    if (!ensure_backend()) return 0;
    // Both conditions are needed: without a place to return the plan, or with a degree of 1, the
    // span is computed directly.
    const bool plan = a.tp_degree > 1 && a.plan_out;
    // Done ahead of the argument checks, so a refused call leaves a null plan pointer and no
    // earlier plan pending.
    if (plan) {
        *a.plan_out = nullptr;
        active_pending(g_q35_attn_tp).reset();
    }
    int64_t cache_bytes = 0;
    if (!check_args(a, cache_bytes)) return 0;
    const int64_t hd = a.head_dim, nh = a.n_heads, nkv = a.n_kv_heads, nt = a.n_tokens;
    // Number of rows the last token can attend to: the cached past plus the span itself. It is
    // also the mask width.
    const int64_t end = int64_t(a.start_pos) + nt;

    LayerCall call;
    if (!call.init(32ull << 20)) return fail("Failed to create context for Qwen3.5 attention layer prefill.");
    ggml_context* ctx = call.ctx();
    const int weights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
    ggml_tensor* x = call.input(GGML_TYPE_F32, a.hidden_size, nt);
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.hidden_size, nt);
    ggml_tensor* attn_norm = call.vector(a.attn_norm, a.hidden_size, true, weights);
    ggml_tensor* q_norm = call.vector(a.q_norm, hd, true, weights);
    ggml_tensor* k_norm = call.vector(a.k_norm, hd, true, weights);
    ggml_tensor* wqkv = call.weight(a.wqkv);
    ggml_tensor* wo = call.weight(a.wo);
    const ggml_type kt = ggml_type(a.kv_type);
    ggml_tensor* kc = ggml_new_tensor_3d(ctx, kt, hd, a.cache_rows, nkv);
    ggml_tensor* vc = ggml_new_tensor_3d(ctx, kt, hd, a.cache_rows, nkv);
    bind_written_cache(call.bc, kc, a.k_cache, size_t(cache_bytes));
    bind_written_cache(call.bc, vc, a.v_cache, size_t(cache_bytes));
    ggml_tensor* pos = call.input(GGML_TYPE_I32, nt);
    // One mask row per token: a start of 10 with 4 tokens gives 14 columns by 4 rows.
    ggml_tensor* mask = call.input(GGML_TYPE_F16, end, nt);

    BonsaiGraphScope bonsai;
    ggml_tensor* n = rms_norm_scaled(ctx, x, a.rms_eps, attn_norm);
    ggml_tensor* p = bonsai_mul_mat(ctx, wqkv, n, a.wqkv.data);
    // Per query head: head_dim query values, then head_dim gate values.
    const size_t f = sizeof(float);
    // Within a token, heads are two head widths apart because each query block is followed by its
    // gate; for head_dim 64 that is 512 bytes, with the gate 256 bytes in. nb[1] steps to the next
    // token.
    ggml_tensor* q = ggml_cont(ctx, ggml_view_3d(ctx, p, hd, nh, nt, 2 * hd * f, p->nb[1], 0));
    ggml_tensor* gate = ggml_cont(ctx, ggml_view_3d(ctx, p, hd, nh, nt, 2 * hd * f, p->nb[1], hd * f));
    // The first index counts head-wide blocks: keys start after the 2 * nh query and gate blocks,
    // values after the keys.
    ggml_tensor* k = head_columns(ctx, p, 2 * nh, nkv, hd);
    ggml_tensor* v = head_columns(ctx, p, 2 * nh + nkv, nkv, hd);
    q = head_norm_rope(ctx, q, q_norm, pos, a);
    k = head_norm_rope(ctx, k, k_norm, pos, a);
    // The fresh keys serve twice, as the rows written to the cache and as the tail of what
    // attention reads.
    ggml_tensor* k_new = ggml_cont(ctx, tokens_by_head(ctx, k));
    ggml_tensor* v_new = ggml_cont(ctx, tokens_by_head(ctx, v));
    ggml_tensor* kw = write_cache_rows(ctx, kc, k_new, a.start_pos);
    ggml_tensor* vw = write_cache_rows(ctx, vc, v_new, a.start_pos);
    // Joins cache rows 0 to start_pos - 1 with the fresh rows, giving end rows to match the mask.
    // The span is not read back from the cache, so attention does not rely on the writes having
    // run first.
    ggml_tensor* keys = past_then_fresh(ctx, kc, a.start_pos, k_new);
    ggml_tensor* values = past_then_fresh(ctx, vc, a.start_pos, v_new);
    ggml_tensor* o = vxg_flash_attn_ext_guarded(ctx, active_backend(), "Qwen3.5 attention layer prefill",
                                                tokens_by_head(ctx, q), keys, values, mask,
                                                1.0f / std::sqrt(float(hd)), 0.0f, 0.0f, nullptr, GGML_PREC_F32);
    // Both sides are flattened to all heads of a token side by side, so each attention value meets
    // its own gate before the output projection.
    o = ggml_mul(ctx, ggml_reshape_2d(ctx, o, nh * hd, nt), ggml_sigmoid(ctx, ggml_reshape_2d(ctx, gate, nh * hd, nt)));
    // Kept apart from the residual sum because this projection is the boundary at which a plan is
    // split.
    ggml_tensor* y = bonsai_mul_mat(ctx, wo, o, a.wo.data);
    ggml_tensor* copy = ggml_cpy(ctx, ggml_add(ctx, x, y), out);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 1024, false);
    // The output does not depend on the cache writes, so they must be added by name; otherwise the
    // graph would leave them out and later calls would miss these rows.
    ggml_build_forward_expand(graph, kw);
    ggml_build_forward_expand(graph, vw);
    ggml_build_forward_expand(graph, copy);

    // A pending plan outlives the call, so it never borrows the rank's reusable memory.
    const bool allocated = plan ? call.allocate_own() : call.allocate_reusing(graph, nt > 16);
    if (!allocated) return fail("Failed to allocate buffer for Qwen3.5 attention layer prefill.");
    host_read_barrier();
    if (!perform_host_uploads(call.bc)) return fail("Failed to allocate buffer for Qwen3.5 attention layer prefill.");
    // Needs the allocation above, since the tensor has no buffer before it.
    ggml_backend_tensor_set(x, a.hidden, 0, ggml_nbytes(x));
    // Absolute positions, not offsets in the span: a start of 10 with 4 tokens gives 10 to 13, so
    // the rotation agrees with the rows already cached.
    std::vector<int32_t> positions;
    fill_positions(positions, a.start_pos, nt);
    ggml_backend_tensor_set(pos, positions.data(), 0, ggml_nbytes(pos));
    std::vector<uint16_t> mask_host;
    // Causal within the span: with a start of 10 and 4 tokens, the first sees 11 of the 14 rows
    // and the last sees 14.
    fill_layer_mask(mask_host, nt, end, a.start_pos, 0);
    ggml_backend_tensor_set(mask, mask_host.data(), 0, ggml_nbytes(mask));

    // Inputs, positions and mask are uploaded by now, so the plan is handed over with its data in
    // place.
    if (plan) return hand_over_plan(call, graph, y, out, a);
    if (!call.compute(graph, "Graph compute failed for Qwen3.5 attention layer prefill.")) return 0;
    call.download(out, a.hidden);
    // Both caches are synced at full size, not just the span, and only after a successful compute.
    // The plan path returns before this point.
    sync_cached_buffer_to_host(a.k_cache, size_t(cache_bytes));
    sync_cached_buffer_to_host(a.v_cache, size_t(cache_bytes));
    return succeed();
}

}  // namespace vxg

// The rotary and epsilon floats sit between the fused weight's dimensions and its byte count,
// unlike in the decode entry, so callers cannot share one argument order.
extern "C" int VXGgml_Qwen35AttentionLayerPrefill(float* hidden, int hidden_size, int n_tokens,
                                                  const float* attn_norm, const void* wqkv, int wqkv_type,
                                                  int64_t wqkv_ne0, int64_t wqkv_ne1, float rope_freq_base,
                                                  float rope_freq_scale, float rms_eps, int64_t wqkv_bytes,
                                                  const float* q_norm, const float* k_norm, const void* wo,
                                                  int wo_type, int64_t wo_ne0, int64_t wo_ne1, int64_t wo_bytes,
                                                  void* k_cache, void* v_cache, int n_heads, int n_kv_heads,
                                                  int head_dim, int cache_rows, int start_pos, int rope_dims,
                                                  int rope_mode, int kv_type, int tp_degree, void** plan_out) {
    // Positional initialisation: the order must follow the fields of Qwen35AttnArgs, not the
    // parameter list above, which places the byte count later.
    const vxg::Qwen35AttnArgs a{hidden,
                                hidden_size,
                                n_tokens,
                                attn_norm,
                                {wqkv, wqkv_type, wqkv_ne0, wqkv_ne1, wqkv_bytes},
                                rope_freq_base,
                                rope_freq_scale,
                                rms_eps,
                                q_norm,
                                k_norm,
                                {wo, wo_type, wo_ne0, wo_ne1, wo_bytes},
                                k_cache,
                                v_cache,
                                n_heads,
                                n_kv_heads,
                                head_dim,
                                cache_rows,
                                start_pos,
                                rope_dims,
                                rope_mode,
                                kv_type,
                                tp_degree,
                                plan_out};
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "Qwen3.5 attention layer prefill."},
                              0, [&] { return vxg::qwen35_attention_prefill(a); });
}
