// One query position against host key/value caches: the new rows are written into the
// caches' device copies and the attention reads every row up to the position.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "graphops/layer_attention.h"
#include "runners/shared/host_tensor_binder.h"
#include "runners/shared/layer_kv_graph.h"
#include "runtime/core/backend.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/core/entry.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/handles.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/kv_window.h"

namespace vxg {

namespace {

// The arguments of one call, as the C entry receives them. q and out hold n_heads x head_dim
// floats, k_new and v_new n_kv_heads x head_dim. Each cache holds cache_rows rows of head_dim
// elements of cache_type for one key/value head after another.
struct DecodeArgs {
    const float* q;
    const float* k_new;
    const float* v_new;
    void* k_cache;
    void* v_cache;
    float* out;
    int n_heads, n_kv_heads, head_dim, cache_rows, position;
    float scale;
    int cache_type;
};

// Head sizes 512 and 576 read whole 256-row blocks, the rest hidden by the mask.
bool wide_head(int head_dim) { return (head_dim & ~64) == 512; }

// Runs in a fixed order: check, describe the graph, bind the caches, allocate the rest, upload,
// compute, download. Every check stands before the first tensor is made, so a refused call leaves
// the caches and out as they were.
int flash_attn_decode(const DecodeArgs& a) {
    if (!ensure_backend()) return 0;
    if (!a.q || !a.k_new || !a.v_new || !a.k_cache || !a.v_cache || !a.out)
        return fail("Null pointer passed to flash attention decode kernel.");
    if (a.n_heads < 1 || a.n_kv_heads < 1 || a.head_dim < 1 || a.cache_rows < 1 || a.position < 0 ||
        a.n_heads % a.n_kv_heads != 0)
        return fail("Invalid dimensions passed to flash attention decode kernel.");
    // The query and the output hold n_heads x head_dim floats: a count past the address space cannot.
    if (layer_kv_bytes(GGML_TYPE_F32, a.head_dim, a.n_heads, 1) < 0)
        return fail("Invalid dimensions passed to flash attention decode kernel.");
    // The new rows are written at row position of every head's block.
    if (a.position >= a.cache_rows) return fail("Position is outside the KV cache of flash attention decode.");
    // A negative count marks a shape or type with no usable size. It is tested together with the
    // type below, before the count is cast to size_t for the binders.
    const int64_t cache_bytes = layer_kv_bytes(a.cache_type, a.head_dim, a.cache_rows, a.n_kv_heads);
    if (!layer_kv_type_supported(a.cache_type) || cache_bytes < 0)
        return fail("Unsupported KV cache type for flash attention decode.");

    // The addition is done in int and cannot overflow, because position is below cache_rows by
    // now.
    const int64_t keys = a.position + 1;
    const bool masked = wide_head(a.head_dim);
    // Rounds the rows up to a multiple of 256, but not past the cache. Position 299 gives 300
    // keys: a wide head reads 512 rows of a 1000-row cache and all 400 of a 400-row one, while
    // other heads read exactly 300.
    const int64_t kv = masked ? std::min<int64_t>((keys + 255) / 256 * 256, a.cache_rows) : keys;

    // Declared before the graph's resources, so it outlives them on every return path.
    CachePinScope pins;
    GraphResources g;
    if (!g.pooled.init(524288)) return fail("Failed to create ggml context for flash attention decode.");
    ggml_context* ctx = g.pooled.get();
    const ggml_type ct = ggml_type(a.cache_type);
    const int64_t hd = a.head_dim, qsize = int64_t(a.n_heads) * hd, kvsize = int64_t(a.n_kv_heads) * hd;
    ggml_tensor* q = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, qsize);
    ggml_tensor* kn = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kvsize);
    ggml_tensor* vn = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kvsize);
    ggml_tensor* kc = ggml_new_tensor_3d(ctx, ct, hd, a.cache_rows, a.n_kv_heads);
    ggml_tensor* vc = ggml_new_tensor_3d(ctx, ct, hd, a.cache_rows, a.n_kv_heads);
    ggml_tensor* out = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, qsize);
    ggml_tensor* mask = masked ? ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kv, 1, 1, 1) : nullptr;
    // Must live until the compute is over: the binder keeps only its address, for an upload or an
    // in-place wrap.
    std::vector<uint16_t> mask_host;
    if (masked) fill_layer_mask(mask_host, 1, kv, a.position, 0);

    // Flash attention wants [head_dim, tokens, heads], while the caller's query is laid out head
    // after head for a single token.
    ggml_tensor* qh = tokens_by_head(ctx, ggml_reshape_3d(ctx, q, hd, a.n_heads, 1));
    ggml_tensor* kw = write_cache_rows(ctx, kc, ggml_reshape_3d(ctx, kn, hd, 1, a.n_kv_heads), a.position);
    ggml_tensor* vw = write_cache_rows(ctx, vc, ggml_reshape_3d(ctx, vn, hd, 1, a.n_kv_heads), a.position);
    // The views are taken from the cache tensors, not from the results of the writes, so the graph
    // holds no edge from a write to the attention that reads it.
    ggml_tensor* kview = view_kv_cache_window(ctx, kc, a.head_dim, a.cache_rows, a.n_kv_heads, 0, int32_t(kv), ct, 1, 0);
    ggml_tensor* vview = view_kv_cache_window(ctx, vc, a.head_dim, a.cache_rows, a.n_kv_heads, 0, int32_t(kv), ct, 1, 0);
    if (!kview || !vview) return fail("Failed to create KV cache views for flash attention decode.");
    ggml_tensor* o = vxg_flash_attn_ext_guarded(ctx, active_backend(), "flash attention decode", qh, kview, vview,
                                                mask, a.scale, 0.0f, 0.0f, nullptr, GGML_PREC_DEFAULT);
    ggml_tensor* copy = ggml_cpy(ctx, ggml_reshape_1d(ctx, o, qsize), out);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    // Both writes are expanded before the attention. Nodes run in the order they were added, and
    // that order alone lets the attention see the new row at position.
    ggml_build_forward_expand(graph, kw);
    ggml_build_forward_expand(graph, vw);
    ggml_build_forward_expand(graph, copy);

    HostBindContext bc;
    // Binding comes before the allocation below, which gives memory only to tensors that have none
    // yet. A cache bound to a device copy or a wrap keeps that memory.
    bind_written_cache(bc, kc, a.k_cache, size_t(cache_bytes));
    bind_written_cache(bc, vc, a.v_cache, size_t(cache_bytes));
    // Not cacheable, since the mask is a local of this call and its address means nothing
    // afterwards. Without a mask the null tensor makes this do nothing. Below 2048 rows the F16
    // mask is under 4096 bytes and is uploaded.
    bind_host_tensor(bc, mask, mask_host.data(), mask_host.size() * sizeof(uint16_t), false,
                     GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, active_backend()));
    if (!g.buffer) return fail("Failed to allocate backend buffer for flash attention decode.");

    host_read_barrier();
    // Queued uploads need the memory the allocation has just given their tensors.
    if (!perform_host_uploads(bc)) return fail("Failed to allocate backend buffer for flash attention decode.");
    ggml_backend_tensor_set(q, a.q, 0, size_t(qsize) * sizeof(float));
    ggml_backend_tensor_set(kn, a.k_new, 0, size_t(kvsize) * sizeof(float));
    ggml_backend_tensor_set(vn, a.v_new, 0, size_t(kvsize) * sizeof(float));
    if (graph_compute_checked(active_backend(), graph) != GGML_STATUS_SUCCESS)
        return fail("ggml backend graph execution failed for flash attention decode.");
    // Reached only after a successful compute, so a failed one never copies half-written rows over
    // the caller's caches.
    write_back_call_caches(bc);
    finalize_compute_with_download(out, a.out, size_t(qsize) * sizeof(float), &g);
    return succeed();
}

}  // namespace

}  // namespace vxg

// The initialiser below is positional and many fields are ints, so a changed field order in
// DecodeArgs would compile and silently swap values. Both lists must change together.
extern "C" int VXGgml_FlashAttnDecodeF32(const float* q, const float* k_new, const float* v_new, void* k_cache,
                                         void* v_cache, float* out, int n_heads, int n_kv_heads, int head_dim,
                                         int cache_rows, int position, float scale, int cache_type) {
    const vxg::DecodeArgs a{q,       k_new,      v_new,    k_cache,    v_cache,  out,  n_heads,
                            n_kv_heads, head_dim, cache_rows, position, scale, cache_type};
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "flash attention decode."}, 0,
                              [&] { return vxg::flash_attn_decode(a); });
}
