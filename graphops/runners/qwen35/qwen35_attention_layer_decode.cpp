// One Qwen 3.5 gated attention layer for one token on raw host pointers: the caller
// handles the other layers itself. The token's key and value rows are written into the
// head-major host caches at row position; the result (input plus attention output)
// replaces the hidden vector.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "graphops/qwen35.h"
#include "runners/qwen35/qwen35_decode_cache.h"
#include "runners/qwen35/qwen35_decode_check.h"
#include "runners/shared/hybrid_graph.h"
#include "runners/shared/layer_call.h"
#include "runners/shared/layer_kv_graph.h"
#include "runtime/attention/flash_attn_mask.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/fused/fused_block_graph.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/kv_window.h"
#include "runtime/memory/tensor_desc.h"

namespace vxg_q35 {

namespace {

constexpr const char* kTag = "Qwen3.5 attention layer decode";

// Borrowed pointers and sizes for one call. The exported entry fills this by position, so a field
// moved here must move there too; two neighbouring ints swapped would still compile.
struct AttnLayerArgs {
    float* hidden;
    int n_embd;
    const float* attn_norm;
    // One fused projection whose outputs are query and gate values interleaved by head, then the
    // keys, then the values. With 4 query heads, 2 key/value heads and head_dim 128 that is 2*512
    // + 2*256 = 1536 outputs.
    vxg::LayerWeight wq;
    // Each holds head_dim weights, shared by the heads it is applied to.
    const float *q_norm, *k_norm;
    int head_dim;
    vxg::LayerWeight wo;
    // Each cache is head_dim by kv_rows by n_kv_heads elements of kv_type, so row r of head h
    // starts at element (h * kv_rows + r) * head_dim.
    void *k_cache, *v_cache;
    int n_heads, n_kv_heads, kv_rows, position, n_rot, rope_mode, kv_type;
    float eps, freq_base, freq_scale;
};

// Rows attention reads: the token's prefix, or for the wide heads a 256-row multiple.
int window_of(const AttnLayerArgs& a) {
    // Clearing bit 6 lets 512 and 576 both count as wide. Narrow heads read exactly the rows up to
    // and including the token, which is why they need no mask.
    if ((a.head_dim & ~64) != 512) return a.position + 1;
    // Rounds position + 1 up to a multiple of 256: position 255 gives 256, 256 gives 512 and 300
    // gives 512. The 64-bit sum cannot overflow near the top of int.
    const int64_t rounded = (int64_t(a.position) + 256) / 256 * 256;
    // The cap matters when the cache is not a multiple of 256: position 300 with 400 rows reads
    // 400, not 512. It cannot cut off the token's own row, because check has already required
    // position < kv_rows.
    return int(std::min<int64_t>(std::max<int64_t>(a.position + 1, rounded), a.kv_rows));
}

// Also refuses what would write past the caches or hand ggml a shape it asserts on.
bool check(const AttnLayerArgs& a, int64_t& cache_bytes) {
    if (!a.hidden || !a.attn_norm || !a.wq.data || !a.q_norm || !a.k_norm || !a.wo.data || !a.k_cache || !a.v_cache)
        return vxg::fail("Null pointer passed to Qwen3.5 attention layer decode kernel.");
    constexpr const char* kDims = "Invalid dimensions passed to Qwen3.5 attention layer decode kernel.";
    // The positivity tests come before the modulo, so short-circuiting keeps n_kv_heads of 0 from
    // dividing. n_rot is not tested here because run brings it into range itself.
    if (a.position < 0 || a.kv_rows <= 0 || a.head_dim <= 0 || a.n_heads <= 0 || a.n_kv_heads <= 0 || a.n_embd <= 0 ||
        a.position >= a.kv_rows || a.n_heads % a.n_kv_heads != 0 || !vxg::layer_kv_type_supported(a.kv_type) ||
        (a.rope_mode != 0 && a.rope_mode != GGML_ROPE_TYPE_NEOX))
        return vxg::fail(kDims);
    // This is the size of one cache, handed back so that run can bind the key and value caches
    // with the same figure.
    cache_bytes = vxg::layer_kv_bytes(a.kv_type, a.head_dim, a.kv_rows, a.n_kv_heads);
    // Widened to 64 bits before multiplying, so large head counts cannot overflow int and slip
    // past the width comparison.
    const int64_t qw = int64_t(a.n_heads) * a.head_dim, kvw = int64_t(a.n_kv_heads) * a.head_dim;
    if (cache_bytes < 0 || !vxg::layer_weight_fits(a.wq, a.n_embd, 2 * qw + 2 * kvw) ||
        !vxg::layer_weight_fits(a.wo, qw, a.n_embd))
        return vxg::fail(kDims);
    return true;
}

// Validates, describes the tensors, builds the graph, allocates, uploads, computes and downloads,
// in that order. The hidden vector is only read until the final download, so a return of 0 leaves
// it as the caller passed it.
int run(const AttnLayerArgs& a) {
    // Held until return, so graph building, uploads and compute of one call are not interleaved
    // with another holder's. The mutex is recursive, so a thread that already owns it can enter.
    std::lock_guard<std::recursive_mutex> lock(q35_decode_mutex());
    if (!vxg::ensure_backend()) return 0;
    int64_t cache_bytes = 0;
    if (!check(a, cache_bytes)) return 0;
    const int64_t hd = a.head_dim, nh = a.n_heads, nkv = a.n_kv_heads, qw = nh * hd;
    // Zero or less means the whole head, and a larger width is clamped: 500 on a 128-wide head
    // rotates 128.
    const int n_rot = a.n_rot <= 0 ? a.head_dim : std::min(a.n_rot, a.head_dim);
    const int window = window_of(a);
    // Must stay the same test as in window_of: a rounded window holds rows after the token, and
    // only the mask keeps attention off them.
    const bool masked = (a.head_dim & ~64) == 512;

    vxg::LayerCall call;
    if (!call.init(2097152)) return vxg::fail("Failed to create ggml context for Qwen3.5 attention layer decode.");
    ggml_context* ctx = call.ctx();
    constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
    ggml_tensor* x = call.input(GGML_TYPE_F32, a.n_embd);
    ggml_tensor* out = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.n_embd);
    ggml_tensor* attn_norm = call.vector(a.attn_norm, a.n_embd, true, kWeights);
    ggml_tensor* q_norm = call.vector(a.q_norm, hd, true, kWeights);
    ggml_tensor* k_norm = call.vector(a.k_norm, hd, true, kWeights);
    ggml_tensor* wq = call.weight(a.wq);
    ggml_tensor* wo = call.weight(a.wo);
    ggml_tensor* pos = call.input(GGML_TYPE_I32, 1);
    const ggml_type kt = ggml_type(a.kv_type);
    // ggml's first dimension varies fastest, so this shape matches the head-major layout of the
    // host caches: values within a row, then rows, then heads.
    ggml_tensor* kc = ggml_new_tensor_3d(ctx, kt, hd, a.kv_rows, nkv);
    ggml_tensor* vc = ggml_new_tensor_3d(ctx, kt, hd, a.kv_rows, nkv);
    vxg::bind_written_cache(call.bc, kc, a.k_cache, size_t(cache_bytes));
    vxg::bind_written_cache(call.bc, vc, a.v_cache, size_t(cache_bytes));
    // Declared outside the branch because the binding takes its raw pointer, while the uploads run
    // much later in the function.
    std::vector<uint16_t> mask_host;
    ggml_tensor* mask = nullptr;
    if (masked) {
        mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, window, 1, 1, 1);
        // The first position + 1 entries stay visible. At position 300 with a window of 512, 301
        // rows can be attended and the other 211 are masked.
        vxg::fill_flash_attn_mask(mask_host, window, std::min(a.position + 1, window));
        vxg::bind_host_tensor(call.bc, mask, mask_host.data(), mask_host.size() * sizeof(uint16_t), false, kWeights);
    }
    for (ggml_tensor* t : {x, out, attn_norm, q_norm, k_norm, wq, wo, pos, kc, vc})
        if (!t) return vxg::fail("Failed to allocate ggml tensors for Qwen3.5 attention layer decode.");

    vxg::BonsaiGraphScope bonsai;
    // The single token becomes a one-column matrix, so the views below can use nb[1] as the token
    // stride just as they would for a span.
    ggml_tensor* h = ggml_reshape_2d(ctx, vxg::rms_norm_scaled(ctx, x, a.eps, attn_norm), a.n_embd, 1);
    ggml_tensor* y = vxg::bonsai_mul_mat(ctx, wq, h, a.wq.data);
    // Per query head: head_dim query values, then head_dim gate values.
    const size_t f = sizeof(float);
    // The stride of two head widths steps over each gate block; for head_dim 128 it is 1024 bytes,
    // and the gate view starts 512 bytes in. The copies make both contiguous, which the later
    // reshape of the gate requires.
    ggml_tensor* q = ggml_cont(ctx, ggml_view_3d(ctx, y, hd, nh, 1, 2 * hd * f, y->nb[1], 0));
    ggml_tensor* gate = ggml_cont(ctx, ggml_view_3d(ctx, y, hd, nh, 1, 2 * hd * f, y->nb[1], hd * f));
    // Offsets are counted in heads: the query and gate pairs take the first 2 * nh, keys follow,
    // and values start nkv heads later.
    ggml_tensor* k = vxg::head_columns(ctx, y, 2 * nh, nkv, hd);
    ggml_tensor* v = vxg::head_columns(ctx, y, 2 * nh + nkv, nkv, hd);
    // Normalises first, then rotates. Queries and keys go through this with their own weights;
    // values skip it. Heads must still be in the second dimension here, since ggml matches the
    // position list against the third.
    auto norm_rope = [&](ggml_tensor* t, ggml_tensor* w) {
        return ggml_rope_ext(ctx, vxg::rms_norm_scaled(ctx, t, a.eps, w), pos, nullptr, n_rot, a.rope_mode, 0,
                             a.freq_base, a.freq_scale, 0.0f, 1.0f, 0.0f, 0.0f);
    };
    q = vxg::tokens_by_head(ctx, norm_rope(q, q_norm));
    k = ggml_cont(ctx, vxg::tokens_by_head(ctx, norm_rope(k, k_norm)));
    v = ggml_cont(ctx, vxg::tokens_by_head(ctx, v));
    ggml_tensor* kw = vxg::write_cache_rows(ctx, kc, k, a.position);
    ggml_tensor* vw = vxg::write_cache_rows(ctx, vc, v, a.position);
    // The windows start at row 0 and view the cache tensors themselves, not the results of the
    // writes, so the graph holds no dependency between the two.
    ggml_tensor* kwin = vxg::view_kv_cache_window(ctx, kc, a.head_dim, a.kv_rows, a.n_kv_heads, 0, window, kt, 1, 0);
    ggml_tensor* vwin = vxg::view_kv_cache_window(ctx, vc, a.head_dim, a.kv_rows, a.n_kv_heads, 0, window, kt, 1, 0);
    if (!kwin || !vwin) return vxg::fail("Failed to create KV cache views for Qwen3.5 attention layer decode.");
    ggml_tensor* o = vxg::flash_attn_ext_guarded(ctx, kTag, q, kwin, vwin, mask, 1.0f / std::sqrt(float(hd)), 0.0f,
                                                 0.0f, nullptr, GGML_PREC_DEFAULT);
    // ggml returns attention with the heads in the second dimension, so it lines up with the gate
    // value for value. The gate acts before the output projection mixes the heads.
    o = ggml_mul(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, o), hd, nh), ggml_sigmoid(ctx, ggml_reshape_2d(ctx, gate, hd, nh)));
    ggml_tensor* proj = vxg::bonsai_mul_mat(ctx, wo, ggml_reshape_2d(ctx, o, qw, 1), a.wo.data);
    // The residual adds the raw input x, not its normalised form.
    ggml_tensor* copy = ggml_cpy(ctx, ggml_add(ctx, x, ggml_reshape_1d(ctx, proj, a.n_embd)), out);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    // The writes go in ahead of the attention because its windows include the token's own row.
    // Added after copy, they would leave attention reading the old contents of that row; left out,
    // they would not run, since copy does not depend on them.
    ggml_build_forward_expand(graph, kw);
    ggml_build_forward_expand(graph, vw);
    ggml_build_forward_expand(graph, copy);

    if (!call.allocate_own()) return vxg::fail("Failed to allocate backend buffer for Qwen3.5 attention layer decode.");
    vxg::host_read_barrier();
    if (!vxg::perform_host_uploads(call.bc))
        return vxg::fail("Failed to allocate backend buffer for Qwen3.5 attention layer decode.");
    // Setting a tensor needs its backend buffer, so this has to follow the allocation.
    ggml_backend_tensor_set(x, a.hidden, 0, ggml_nbytes(x));
    const int32_t p = a.position;
    ggml_backend_tensor_set(pos, &p, 0, sizeof p);
    if (!call.compute(graph, "ggml backend graph execution failed for Qwen3.5 attention layer decode.")) return 0;
    call.download(out, a.hidden);
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_q35

// Packs the flat C arguments and runs the layer through guarded_entry, giving it 0, the same value
// run returns on failure.
extern "C" int VXGgml_Qwen35AttentionLayerDecode(float* hidden, int n_embd, const float* attn_norm, const void* wq,
                                                 int wq_type, int64_t wq_ne0, int64_t wq_ne1, uint64_t wq_bytes,
                                                 const float* q_norm, const float* k_norm, int head_dim,
                                                 const void* wo, int wo_type, int64_t wo_ne0, int64_t wo_ne1,
                                                 uint64_t wo_bytes, void* k_cache, void* v_cache, int n_heads,
                                                 int n_kv_heads, int kv_rows, int position, int n_rot, int rope_mode,
                                                 int kv_type, float eps, float freq_base, float freq_scale) {
    // Byte counts arrive unsigned and go through caller_bytes before they enter a weight
    // descriptor; the tensor dimensions are stored as they come.
    auto bytes = vxg::caller_bytes;
    const vxg_q35::AttnLayerArgs a{hidden,
                                   n_embd,
                                   attn_norm,
                                   {wq, wq_type, wq_ne0, wq_ne1, bytes(wq_bytes)},
                                   q_norm,
                                   k_norm,
                                   head_dim,
                                   {wo, wo_type, wo_ne0, wo_ne1, bytes(wo_bytes)},
                                   k_cache,
                                   v_cache,
                                   n_heads,
                                   n_kv_heads,
                                   kv_rows,
                                   position,
                                   n_rot,
                                   rope_mode,
                                   kv_type,
                                   eps,
                                   freq_base,
                                   freq_scale};
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 attention layer decode."}, 0,
        [&] { return vxg_q35::run(a); });
}
