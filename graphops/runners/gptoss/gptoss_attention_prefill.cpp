// The attention half of one GPT-OSS layer over a span, on the device key/value windows
// of its host caches where they can be had, else on plain tensors of the call; the host
// caches receive the span's rows either way.
#include <algorithm>
#include <mutex>

#include "graphops/layer_attention.h"
#include "runners/gptoss/gptoss_graph.h"
#include "runners/gptoss/gptoss_kv_windows.h"
#include "runners/gptoss/gptoss_layer_check.h"
#include "runners/shared/layer_call.h"
#include "runners/shared/layer_kv_graph.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/entry.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg {

namespace {

constexpr const char* kArgs = "GPT-OSS attention layer prefill: invalid arguments.";

// The entry point fills this by position from one brace list, so a field added, removed or moved
// here must be matched there. A swap between two int fields would still compile and silently
// change the call.
struct GptOssAttnArgs {
    float* hidden;
    int hidden_size, n_tokens;
    const float* attn_norm;
    LayerWeight wq;
    float rope_freq_base, rope_freq_scale, rms_eps;
    const float* bq;
    // Nonzero means wq and bq cover query, key and value together; wk, wv, bk and bv are then
    // neither checked nor read.
    int fused_qkv;
    LayerWeight wk;
    const float* bk;
    LayerWeight wv;
    const float* bv;
    LayerWeight wo;
    const float* bo;
    void* k_cache;
    void* v_cache;
    // The span covers positions start_pos to start_pos + n_tokens - 1. The host caches hold
    // cache_rows rows for one head, then cache_rows rows for the next.
    int n_heads, n_kv_heads, head_dim, cache_rows, start_pos, sliding, window;
    const float* sinks;
    int rope_dims, rope_ctx_orig, kv_type;
};

// The attention fields of the layer record the GPT-OSS graph pieces read.
VXGgmlGptOssLayerDesc layer_record(const GptOssAttnArgs& a) {
    // Only the shape, rope and cache fields are filled in. The weights reach the graph through
    // LayerTensors, so a graph piece called here must not take them from this record.
    VXGgmlGptOssLayerDesc l{};
    l.k_cache = a.k_cache;
    l.v_cache = a.v_cache;
    l.size = vxg_gptoss::kLayerDescBytes;
    l.hidden = a.hidden_size;
    l.n_heads = a.n_heads;
    l.n_kv_heads = a.n_kv_heads;
    l.head_dim = a.head_dim;
    l.cache_rows = a.cache_rows;
    l.sliding = a.sliding;
    l.window = a.window;
    l.rope_dims = a.rope_dims;
    l.rope_ctx_orig = a.rope_ctx_orig;
    l.kv_type = a.kv_type;
    // The record states the opposite of the argument, reduced to 0 or 1: a fused_qkv of 5 gives 0,
    // and 0 gives 1.
    l.separate_qkv = a.fused_qkv ? 0 : 1;
    l.rms_eps = a.rms_eps;
    l.rope_freq_base = a.rope_freq_base;
    l.rope_freq_scale = a.rope_freq_scale;
    return l;
}

// Refuses what would make ggml abort or write past a head's cache block.
bool check_args(const GptOssAttnArgs& a, int64_t& row_bytes) {
    // Heads must divide evenly among key/value heads, as each of those serves a whole group: 64
    // over 8 gives groups of 8. Rotary embedding turns values in pairs, so rope_dims is even and
    // stays within a head.
    if (!a.hidden || !a.attn_norm || !a.k_cache || !a.v_cache || a.hidden_size < 1 || a.n_tokens < 1 ||
        a.n_heads < 1 || a.n_kv_heads < 1 || a.head_dim < 1 || a.n_heads % a.n_kv_heads != 0 || a.rope_dims < 1 ||
        a.rope_dims > a.head_dim || a.rope_dims % 2 != 0)
        return fail(kArgs);
    // The subtraction cannot overflow once both values are known to be non-negative, while
    // start_pos + n_tokens could. With cache_rows 4096 and start_pos 4000, 96 tokens fit and 97
    // are refused.
    if (a.start_pos < 0 || a.cache_rows < 1 || a.n_tokens > a.cache_rows - a.start_pos)
        return fail("GPT-OSS attention layer prefill: the span does not fit the KV cache.");
    // Bytes of one position of one head. The type is checked only afterwards, so the caller may
    // use row_bytes only when this function returns true.
    row_bytes = layer_kv_bytes(a.kv_type, a.head_dim, 1, 1);
    if (!layer_kv_type_supported(a.kv_type) || layer_kv_bytes(a.kv_type, a.head_dim, a.cache_rows, a.n_kv_heads) < 0)
        return fail("GPT-OSS attention layer prefill: only F32/F16 KV caches are supported.");
    vxg_gptoss::ProjectionWidths w;
    if (!vxg_gptoss::projection_widths(a.n_heads, a.n_kv_heads, a.head_dim, w)) return fail(kArgs);
    // With 8 heads, 2 key/value heads and head_dim 64, the query width is 512 and the key and
    // value widths are 128 each.
    const int64_t qd = w.q, kvd = w.kv;
    const bool weights = a.fused_qkv ? layer_weight_fits(a.wq, a.hidden_size, w.fused)
                                     : layer_weight_fits(a.wq, a.hidden_size, qd) &&
                                           layer_weight_fits(a.wk, a.hidden_size, kvd) &&
                                           layer_weight_fits(a.wv, a.hidden_size, kvd);
    // The output projection runs the other way, from the joined query width back to the hidden
    // size.
    if (!weights || !layer_weight_fits(a.wo, qd, a.hidden_size))
        return fail("GPT-OSS attention layer prefill: invalid weight descriptor.");
    return true;
}

// Rows [from, to) of every head between the host cache (cache_rows rows per head) and
// tensor (its own rows per head).
void copy_rows(ggml_tensor* t, void* host, int64_t cache_rows, int64_t from, int64_t to, int64_t row_bytes,
               bool download) {
    // An empty range is normal: a span starting at position 0 has no past rows to upload.
    if (from >= to) return;
    auto* bytes = static_cast<uint8_t*>(host);
    const size_t n = size_t(to - from) * size_t(row_bytes);
    // One transfer per head, because the head strides of host and tensor differ. For head 2 and
    // from 10, a host cache of 4096 rows per head starts at row 8202, while a tensor of 1024 rows
    // per head starts at row 2058.
    for (int64_t h = 0; h < t->ne[2]; ++h) {
        uint8_t* at = bytes + size_t(h * cache_rows + from) * size_t(row_bytes);
        const size_t off = size_t(h) * t->nb[2] + size_t(from) * t->nb[1];
        if (download) ggml_backend_tensor_get(t, at, off, n);
        else ggml_backend_tensor_set(t, at, off, n);
    }
}

// Returns 0 on failure. On success hidden is overwritten in place with input plus attention
// output, and the span's rows are in both host caches.
int gptoss_attention_prefill(const GptOssAttnArgs& a) {
    if (!ensure_backend()) return 0;
    int64_t row_bytes = 0;
    if (!check_args(a, row_bytes)) return 0;
    const VXGgmlGptOssLayerDesc l = layer_record(a);
    const int64_t hd = a.head_dim, nh = a.n_heads, nkv = a.n_kv_heads, nt = a.n_tokens;
    const int64_t start = a.start_pos, end = start + nt;
    const int64_t qd = nh * hd, kvd = nkv * hd;

    LayerCall call;
    if (!call.init(32ull << 20)) return fail("Failed to create context for GPT-OSS attention layer prefill.");
    ggml_context* ctx = call.ctx();
    const int weights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
    ggml_tensor* x = call.input(GGML_TYPE_F32, a.hidden_size, nt);
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.hidden_size, nt);
    vxg_gptoss::LayerTensors t;
    t.attn_norm = call.vector(a.attn_norm, a.hidden_size, true, weights);
    t.wq = call.weight(a.wq);
    // A fused bias has one value per output of the fused weight: with a query width of 512 and key
    // and value widths of 128, that is 768. The separate form holds the 512 query values only.
    t.bq = call.vector(a.bq, qd + (a.fused_qkv ? 2 * kvd : 0), true, weights);
    if (!a.fused_qkv) {
        t.wk = call.weight(a.wk);
        t.wv = call.weight(a.wv);
        t.bk = call.vector(a.bk, kvd, true, weights);
        t.bv = call.vector(a.bv, kvd, true, weights);
    }
    t.wo = call.weight(a.wo);
    t.bo = call.vector(a.bo, a.hidden_size, true, weights);
    t.sinks = call.vector(a.sinks, nh, true, weights);

    // Held to the end of the call while the cache tensors live on the windows.
    std::unique_lock<std::mutex> lock(vxg_gptoss::kv_mutex());
    vxg_gptoss::KvWindow *kw = nullptr, *vw = nullptr;
    const ggml_type kt = ggml_type(a.kv_type);
    // Both windows are had or neither is used, so keys and values always live in the same kind of
    // storage below.
    if (vxg_gptoss::kv_acquire_pair(l, end, kw, vw)) {
        // The tensor takes the window's capacity as its rows per head, so its head stride matches
        // the window memory it is placed on. Using end instead would put every head after the
        // first at the wrong offset.
        t.k_win = ggml_new_tensor_3d(ctx, kt, hd, kw->capacity, nkv);
        t.v_win = ggml_new_tensor_3d(ctx, kt, hd, vw->capacity, nkv);
        if (!vxg_gptoss::place_layer_windows(t, *kw, *vw))
            return fail("Failed to allocate buffer for GPT-OSS attention layer prefill.");
    } else {
        // Plain tensors belong to this call alone, so other users of the windows need not wait for
        // the compute.
        lock.unlock();
        // Just the rows up to end are needed here, since nothing is kept for a later call.
        t.k_win = ggml_new_tensor_3d(ctx, kt, hd, end, nkv);
        t.v_win = ggml_new_tensor_3d(ctx, kt, hd, end, nkv);
    }
    ggml_tensor* pos = call.input(GGML_TYPE_I32, nt);
    // One column for each position from 0 to end - 1 and one row for each token of the span.
    ggml_tensor* mask = call.input(GGML_TYPE_F16, end, nt);

    const vxg_gptoss::Qkv qkv = vxg_gptoss::attention_inputs(ctx, x, pos, l, t);
    ggml_tensor* k_new = vxg_gptoss::as_cache_rows(ctx, qkv.k);
    ggml_tensor* v_new = vxg_gptoss::as_cache_rows(ctx, qkv.v);
    ggml_tensor* kwr = write_cache_rows(ctx, t.k_win, k_new, start);
    ggml_tensor* vwr = write_cache_rows(ctx, t.v_win, v_new, start);
    // Attention takes the past rows from the window and the span's rows straight from k_new. It
    // does not go through the write node kwr, so nothing in the attention part depends on that
    // write.
    ggml_tensor* keys = past_then_fresh(ctx, t.k_win, start, k_new);
    ggml_tensor* values = past_then_fresh(ctx, t.v_win, start, v_new);
    ggml_tensor* y = vxg_gptoss::attention_projection(ctx, active_backend(), "GPT-OSS layer prefill", qkv.q, keys,
                                                      values, mask, l, t);
    if (t.bo) y = ggml_add(ctx, y, t.bo);
    ggml_tensor* copy = ggml_cpy(ctx, ggml_add(ctx, x, y), out);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 1024, false);
    // The writes are expanded on their own because the output does not depend on them; left out,
    // the graph would run without storing the new rows.
    ggml_build_forward_expand(graph, kwr);
    ggml_build_forward_expand(graph, vwr);
    ggml_build_forward_expand(graph, copy);

    // Uploads need tensors with memory behind them, so allocation comes before any of the copies
    // below.
    if (!call.allocate_own()) return fail("Failed to allocate buffer for GPT-OSS attention layer prefill.");
    host_read_barrier();
    if (!perform_host_uploads(call.bc)) return fail("Failed to allocate buffer for GPT-OSS attention layer prefill.");
    ggml_backend_tensor_set(x, a.hidden, 0, ggml_nbytes(x));
    std::vector<int32_t> positions;
    fill_positions(positions, start, nt);
    ggml_backend_tensor_set(pos, positions.data(), 0, ggml_nbytes(pos));
    std::vector<uint16_t> mask_host;
    // A window of 0 asks for full attention. A sliding layer with a window below 1 is treated the
    // same way.
    fill_layer_mask(mask_host, nt, end, start, a.sliding && a.window >= 1 ? a.window : 0);
    ggml_backend_tensor_set(mask, mask_host.data(), 0, ggml_nbytes(mask));
    // Past rows the device does not hold yet.
    const int64_t from = kw ? std::min({kw->valid_rows, vw->valid_rows, start}) : 0;
    copy_rows(t.k_win, a.k_cache, a.cache_rows, from, start, row_bytes, false);
    copy_rows(t.v_win, a.v_cache, a.cache_rows, from, start, row_bytes, false);

    if (!call.compute(graph, "Graph compute failed for GPT-OSS attention layer prefill.")) return 0;
    // The results are read back below, so the device must have finished first.
    synchronize_checked(active_backend());
    ggml_backend_tensor_get(out, a.hidden, 0, ggml_nbytes(out));
    // Only the span's rows go back; the rows before start came from the host or were already
    // counted valid in the window.
    copy_rows(t.k_win, a.k_cache, a.cache_rows, start, end, row_bytes, true);
    copy_rows(t.v_win, a.v_cache, a.cache_rows, start, end, row_bytes, true);
    // Set only after the compute and the downloads. It can also lower the count: 200 valid rows
    // and a 10-token span at position 50 leave 60, as later rows followed the replaced ones.
    if (kw) kw->valid_rows = vw->valid_rows = end;
    return succeed();
}

}  // namespace

}  // namespace vxg

extern "C" int VXGgml_GptOssAttentionLayerPrefill(
    float* hidden, int hidden_size, int n_tokens, const float* attn_norm, const void* wq, int wq_type,
    int64_t wq_ne0, int64_t wq_ne1, float rope_freq_base, float rope_freq_scale, float rms_eps, int64_t wq_bytes,
    const float* bq, int fused_qkv, const void* wk, int wk_type, int64_t wk_ne0, int64_t wk_ne1, int64_t wk_bytes,
    const float* bk, const void* wv, int wv_type, int64_t wv_ne0, int64_t wv_ne1, int64_t wv_bytes, const float* bv,
    const void* wo, int wo_type, int64_t wo_ne0, int64_t wo_ne1, int64_t wo_bytes, const float* bo, void* k_cache,
    void* v_cache, int n_heads, int n_kv_heads, int head_dim, int cache_rows, int start_pos, int sliding, int window,
    const float* sinks, int rope_dims, int rope_ctx_orig, int kv_type) {
    // The order follows the struct, not the parameter list: wq_bytes arrives after the rope and
    // epsilon values but belongs to the wq group.
    const vxg::GptOssAttnArgs a{hidden,
                                hidden_size,
                                n_tokens,
                                attn_norm,
                                {wq, wq_type, wq_ne0, wq_ne1, wq_bytes},
                                rope_freq_base,
                                rope_freq_scale,
                                rms_eps,
                                bq,
                                fused_qkv,
                                {wk, wk_type, wk_ne0, wk_ne1, wk_bytes},
                                bk,
                                {wv, wv_type, wv_ne0, wv_ne1, wv_bytes},
                                bv,
                                {wo, wo_type, wo_ne0, wo_ne1, wo_bytes},
                                bo,
                                k_cache,
                                v_cache,
                                n_heads,
                                n_kv_heads,
                                head_dim,
                                cache_rows,
                                start_pos,
                                sliding,
                                window,
                                sinks,
                                rope_dims,
                                rope_ctx_orig,
                                kv_type};
    // The 0 handed over is the same value the inner function returns for a failure, so callers
    // test a single result.
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "GPT-OSS attention layer prefill."}, 0,
        [&] { return vxg::gptoss_attention_prefill(a); });
}
