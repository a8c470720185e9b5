// One block of the Tarn-Sable vision encoder over image-patch rows, in place: layer
// norm, quantised Q/K/V with biases, a rotary embedding per half of each head, attention
// inside windows of consecutive rows, the output projection and a GELU feed-forward
// block, each with a residual. Built, run and dropped on every call.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "graphops/tarn_sable.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/handles.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/tensor_desc.h"
#include "runtime/memory/tensor_upload.h"

// The record crosses a C entry point, so its layout is pinned here and a shift in a checked field
// stops the build. Each weight owns three consecutive 8-byte values, ne0, ne1 and a byte count:
// wq_ne0 at 184 puts wk_ne0 at 208, and ffn_down_ne0 at 304 puts ffn_down_bytes at 320. A new
// record size must be changed in check() too.
static_assert(sizeof(TarnSableVisionBlockDesc) == 392, "vision block record");
static_assert(offsetof(TarnSableVisionBlockDesc, hidden) == 0);
static_assert(offsetof(TarnSableVisionBlockDesc, norm1_w) == 32);
static_assert(offsetof(TarnSableVisionBlockDesc, norm1_b) == 40);
static_assert(offsetof(TarnSableVisionBlockDesc, wq) == 48);
static_assert(offsetof(TarnSableVisionBlockDesc, bq) == 56);
static_assert(offsetof(TarnSableVisionBlockDesc, wk) == 64);
static_assert(offsetof(TarnSableVisionBlockDesc, bk) == 72);
static_assert(offsetof(TarnSableVisionBlockDesc, wv) == 80);
static_assert(offsetof(TarnSableVisionBlockDesc, bv) == 88);
static_assert(offsetof(TarnSableVisionBlockDesc, wo) == 96);
static_assert(offsetof(TarnSableVisionBlockDesc, bo) == 104);
static_assert(offsetof(TarnSableVisionBlockDesc, norm2_w) == 112);
static_assert(offsetof(TarnSableVisionBlockDesc, norm2_b) == 120);
static_assert(offsetof(TarnSableVisionBlockDesc, ffn_up) == 128);
static_assert(offsetof(TarnSableVisionBlockDesc, ffn_up_b) == 136);
static_assert(offsetof(TarnSableVisionBlockDesc, ffn_down) == 144);
static_assert(offsetof(TarnSableVisionBlockDesc, ffn_down_b) == 152);
static_assert(offsetof(TarnSableVisionBlockDesc, rope_pos_a) == 160);
static_assert(offsetof(TarnSableVisionBlockDesc, rope_pos_b) == 168);
static_assert(offsetof(TarnSableVisionBlockDesc, window_offsets) == 176);
static_assert(offsetof(TarnSableVisionBlockDesc, wq_ne0) == 184);
static_assert(offsetof(TarnSableVisionBlockDesc, wk_ne0) == 208);
static_assert(offsetof(TarnSableVisionBlockDesc, wv_ne0) == 232);
static_assert(offsetof(TarnSableVisionBlockDesc, wo_ne0) == 256);
static_assert(offsetof(TarnSableVisionBlockDesc, ffn_up_ne0) == 280);
static_assert(offsetof(TarnSableVisionBlockDesc, ffn_down_ne0) == 304);
static_assert(offsetof(TarnSableVisionBlockDesc, ffn_down_bytes) == 320);
static_assert(offsetof(TarnSableVisionBlockDesc, size) == 328);
static_assert(offsetof(TarnSableVisionBlockDesc, n_embd) == 332);
static_assert(offsetof(TarnSableVisionBlockDesc, n_ff) == 336);
static_assert(offsetof(TarnSableVisionBlockDesc, n_tokens) == 340);
static_assert(offsetof(TarnSableVisionBlockDesc, n_heads) == 344);
static_assert(offsetof(TarnSableVisionBlockDesc, head_dim) == 348);
static_assert(offsetof(TarnSableVisionBlockDesc, n_windows) == 352);
static_assert(offsetof(TarnSableVisionBlockDesc, full_attention) == 356);
static_assert(offsetof(TarnSableVisionBlockDesc, wq_type) == 360);
static_assert(offsetof(TarnSableVisionBlockDesc, ffn_down_type) == 380);
static_assert(offsetof(TarnSableVisionBlockDesc, eps) == 384);
static_assert(offsetof(TarnSableVisionBlockDesc, rope_theta) == 388);

namespace vxg_tarn_sable {

namespace {

constexpr const char* kPrefix = "Tarn-Sable vision block: ";
constexpr uint64_t kContextBytes = 8388608;

// A host array waiting to be copied into its tensor. The pointer is borrowed from the caller's
// record and read after the graph is allocated, so it must stay valid throughout run().
struct Upload {
    ggml_tensor* tensor;
    const void* host;
    size_t bytes;
};

std::string msg(const char* what) { return std::string(kPrefix) + what; }

// The weight message names the weight; the type is checked once its tuple holds.
bool validate_quant(const char* name, const void* p, int type, int64_t ne0, int64_t ne1, int64_t bytes,
                    int64_t want0, int64_t want1) {
    const std::string desc = msg("invalid ") + name + " weight descriptor.";
    if (!p || ne0 != want0 || ne1 != want1 || bytes <= 0) return vxg::fail(desc) != 0;
    // The range test comes first because ggml_type_size looks the type up in a table. A size of 0
    // marks an entry without a usable type.
    if (type < 0 || type > 42 || ggml_type_size(ggml_type(type)) == 0)
        return vxg::fail(msg("invalid ") + name + " weight type.") != 0;
    // The graph reads exactly ne1 rows of the type: other byte counts are misdescribed.
    const int64_t block = ggml_blck_size(ggml_type(type));
    // The product is taken in 128 bits so that a huge ne1 cannot wrap round to the declared count.
    // Q8_0 stores 32 values in 34 bytes, so a 64 x 64 weight has rows of 68 bytes and must declare
    // 4352.
    const unsigned __int128 need = static_cast<unsigned __int128>(ggml_row_size(ggml_type(type), ne0)) * uint64_t(ne1);
    if (block <= 0 || ne0 % block != 0 || need != static_cast<unsigned __int128>(bytes))
        return vxg::fail(desc) != 0;
    return true;
}

bool dimensions_ok(const TarnSableVisionBlockDesc& d) {
    const VXGgmlTensorView2DDesc& h = d.hidden;
    // The block reads n_tokens x n_embd consecutive floats.
    if (h.col_stride != 1 || h.row_stride != h.cols) return false;
    // A head splits into two halves whose values are rotated in pairs, hence the multiple of 4: a
    // width of 6 would leave halves of 3. The heads are multiplied out in 64 bits so the product
    // cannot overflow. A NaN eps or theta fails its comparison and is refused.
    return h.rows == d.n_tokens && d.n_tokens >= 1 && d.n_embd >= 1 && d.n_embd == h.cols && d.n_ff >= 1 &&
           d.n_heads >= 1 && d.head_dim >= 1 && d.head_dim % 4 == 0 &&
           int64_t(d.n_heads) * d.head_dim == d.n_embd && d.eps > 0.0f && d.rope_theta > 0.0f;
}

// The size is tested before the other fields because their places depend on it, and the dimensions
// before the offsets and weights that are measured against them. The first failure sets the
// message.
bool check(const TarnSableVisionBlockDesc& d) {
    if (d.size != 392) return vxg::fail(msg("descriptor size mismatch.")) != 0;
    if (!vxg::validate_desc(d.hidden, "hidden")) return false;
    if (!dimensions_ok(d)) return vxg::fail(msg("invalid dimensions or hyperparameters.")) != 0;
    // The six weight pointers are missing from this list because validate_quant() tests them.
    for (const void* p : {static_cast<const void*>(d.norm1_w), static_cast<const void*>(d.norm1_b),
                          static_cast<const void*>(d.bq), static_cast<const void*>(d.bk),
                          static_cast<const void*>(d.bv), static_cast<const void*>(d.bo),
                          static_cast<const void*>(d.norm2_w), static_cast<const void*>(d.norm2_b),
                          static_cast<const void*>(d.ffn_up_b), static_cast<const void*>(d.ffn_down_b),
                          static_cast<const void*>(d.rope_pos_a), static_cast<const void*>(d.rope_pos_b)})
        if (!p) return vxg::fail(msg("a required F32 input is null.")) != 0;
    // window_offsets must hold n_windows + 1 entries. Starting at 0, rising strictly and ending at
    // n_tokens, they put each row in exactly one non-empty window: {0, 4, 9} gives rows 0-3 and
    // 4-8. With full attention neither the offsets nor n_windows is read, so they may be null and
    // 0.
    if (!d.full_attention) {
        if (!d.window_offsets || d.n_windows < 1 || d.window_offsets[0] != 0 ||
            d.window_offsets[d.n_windows] != d.n_tokens)
            return vxg::fail(msg("invalid sparse-window offsets.")) != 0;
        for (int i = 1; i <= d.n_windows; ++i)
            if (d.window_offsets[i] <= d.window_offsets[i - 1])
                return vxg::fail(msg("window offsets are not increasing.")) != 0;
    }
    const int64_t e = d.n_embd, f = d.n_ff;
    return validate_quant("Q", d.wq, d.wq_type, d.wq_ne0, d.wq_ne1, d.wq_bytes, e, e) &&
           validate_quant("K", d.wk, d.wk_type, d.wk_ne0, d.wk_ne1, d.wk_bytes, e, e) &&
           validate_quant("V", d.wv, d.wv_type, d.wv_ne0, d.wv_ne1, d.wv_bytes, e, e) &&
           validate_quant("output", d.wo, d.wo_type, d.wo_ne0, d.wo_ne1, d.wo_bytes, e, e) &&
           validate_quant("FFN up", d.ffn_up, d.ffn_up_type, d.ffn_up_ne0, d.ffn_up_ne1, d.ffn_up_bytes, e, f) &&
           validate_quant("FFN down", d.ffn_down, d.ffn_down_type, d.ffn_down_ne0, d.ffn_down_ne1,
                          d.ffn_down_bytes, f, e);
}

// Creates the graph's input tensors and notes which host array fills each one. Creation and
// filling are separate steps because the tensors get their memory only when run() allocates the
// finished graph.
class Builder {
public:
    Builder(ggml_context* ctx, const TarnSableVisionBlockDesc& d) : ctx_(ctx), d_(d) {}

    ggml_tensor* input(ggml_type type, int64_t ne0, int64_t ne1, const void* host, size_t bytes) {
        ggml_tensor* t = ne1 > 1 ? ggml_new_tensor_2d(ctx_, type, ne0, ne1) : ggml_new_tensor_1d(ctx_, type, ne0);
        if (!t) return nullptr;
        // The flag makes the graph allocator place the tensor ahead of the computed nodes, so no
        // earlier result overwrites the uploaded data before it is read.
        ggml_set_input(t);
        uploads.push_back({t, host, bytes});
        return t;
    }
    ggml_tensor* f32(const float* p, int64_t n) { return input(GGML_TYPE_F32, n, 1, p, size_t(n) * sizeof(float)); }
    ggml_tensor* weight(const void* p, int type, int64_t ne0, int64_t ne1, int64_t bytes) {
        return input(ggml_type(type), ne0, ne1, p, size_t(bytes));
    }

    std::vector<Upload> uploads;

private:
    ggml_context* ctx_;
    const TarnSableVisionBlockDesc& d_;
};

// ggml_add broadcasts the one-dimensional bias over the rows of t, so no explicit repeat is needed
// and the last argument is unused. A null operand gives a null result, which run() tests for Q, K
// and V.
ggml_tensor* repeat_bias(ggml_context* ctx, ggml_tensor* t, ggml_tensor* bias, int64_t /*n*/) {
    return t && bias ? ggml_add(ctx, t, bias) : nullptr;
}

// ggml_norm works along the first dimension, so each row is normalised by itself. The scale w and
// shift b, one value per column, are then broadcast over the rows.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// t [n_embd, n_tokens]: each half of every head rotated by its own positions (adjacent
// pairs), the halves joined back.
ggml_tensor* rope_2d_half(ggml_context* ctx, ggml_tensor* t, ggml_tensor* pos_a, ggml_tensor* pos_b, int n_tokens,
                          int n_heads, int head_dim, float theta) {
    // ggml_rope_ext takes one position per entry of the third dimension, so the tokens have to sit
    // there.
    ggml_tensor* r = ggml_reshape_3d(ctx, t, head_dim, n_heads, n_tokens);
    const int64_t half = head_dim / 2;
    ggml_tensor* out[2];
    ggml_tensor* pos[2] = {pos_a, pos_b};
    for (int i = 0; i < 2; ++i) {
        // The view keeps the stride of a whole head and so has gaps, which ggml_cont packs away
        // before the rotation. For a head of 32 floats each half has 16, and the second view
        // starts 64 bytes in.
        ggml_tensor* v = ggml_view_3d(ctx, r, half, n_heads, n_tokens, r->nb[1], r->nb[2], size_t(i * half) * r->nb[0]);
        out[i] = ggml_rope_ext(ctx, ggml_cont(ctx, v), pos[i], nullptr, int(half), 0, 0, theta, 1.0f, 0.0f, 1.0f,
                               0.0f, 0.0f);
        if (!out[i]) return nullptr;
    }
    return ggml_concat(ctx, out[0], out[1], 0);
}

// Expects [head_dim, tokens, heads] and cuts rows start to start + len out of every head by
// keeping the parent's strides. For offsets {0, 4, 9} the second window is 5 rows long and starts
// 4 * nb[1] bytes in. A window over all rows returns t itself and adds no node.
ggml_tensor* segment_view(ggml_context* ctx, ggml_tensor* t, int head_dim, int len, int n_heads, int start) {
    if (start == 0 && len == t->ne[1]) return t;
    return ggml_view_3d(ctx, t, head_dim, len, n_heads, t->nb[1], t->nb[2], size_t(start) * t->nb[1]);
}

// [hd, heads, tokens] to [hd, tokens, heads], contiguous, in type.
ggml_tensor* by_head(ggml_context* ctx, ggml_tensor* t, ggml_type type) {
    ggml_tensor* p = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    return type == GGML_TYPE_F32 ? p : ggml_cast(ctx, p, type);
}

// Frees the graph's memory on whichever return leaves run(). The tensors have no storage after
// that, so the result must be downloaded while the handle is in scope.
struct GallocrHandle {
    ggml_gallocr_t g = nullptr;
    ~GallocrHandle() {
        if (g) ggml_gallocr_free(g);
    }
};

// Returns 1 on success and 0 on failure. Checks and graph building come before the first upload,
// and the caller's rows are written by the final download, so a refusal leaves them as they were.
int run(const TarnSableVisionBlockDesc* desc) {
    if (!desc) return vxg::fail(msg("descriptor is null."));
    if (!vxg::ensure_backend()) return 0;
    const TarnSableVisionBlockDesc& d = *desc;
    if (!check(d)) return 0;
    const int T = d.n_tokens, E = d.n_embd, F = d.n_ff, H = d.n_heads, hd = d.head_dim;

    // Each window adds its views, attention and join, and the graph grows with them.
    const int64_t n_windows = d.full_attention ? 1 : d.n_windows;
    // A window needs at most three views, one attention and one join, five nodes against the 16
    // reserved; the 1024 cover the fixed part. 16000 windows reserve 257024 nodes. The context
    // below grows by eight tensor headers per window for the same reason, and a new per-window
    // operation must fit both figures.
    const size_t nodes = size_t(16 * n_windows + 1024);
    const uint64_t bytes = kContextBytes + ggml_graph_overhead_custom(nodes, false) +
                           uint64_t(8 * n_windows) * ggml_tensor_overhead();
    vxg::PooledContextHandle pooled;
    if (!pooled.init(bytes)) return vxg::fail(msg("failed to create ggml context."));
    ggml_context* ctx = pooled.get();
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T);
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T);
    if (!x || !out) return vxg::fail(msg("failed to create residual tensors."));
    ggml_set_input(x);
    Builder b(ctx, d);
    // The record carries no lengths for the F32 vectors and positions. The caller must supply
    // n_embd floats for each, n_ff for the feed-forward up bias, and n_tokens integers for each
    // position array.
    ggml_tensor* n1w = b.f32(d.norm1_w, E);
    ggml_tensor* n1b = b.f32(d.norm1_b, E);
    ggml_tensor* wq = b.weight(d.wq, d.wq_type, d.wq_ne0, d.wq_ne1, d.wq_bytes);
    ggml_tensor* bq = b.f32(d.bq, E);
    ggml_tensor* wk = b.weight(d.wk, d.wk_type, d.wk_ne0, d.wk_ne1, d.wk_bytes);
    ggml_tensor* bk = b.f32(d.bk, E);
    ggml_tensor* wv = b.weight(d.wv, d.wv_type, d.wv_ne0, d.wv_ne1, d.wv_bytes);
    ggml_tensor* bv = b.f32(d.bv, E);
    ggml_tensor* wo = b.weight(d.wo, d.wo_type, d.wo_ne0, d.wo_ne1, d.wo_bytes);
    ggml_tensor* bo = b.f32(d.bo, E);
    ggml_tensor* n2w = b.f32(d.norm2_w, E);
    ggml_tensor* n2b = b.f32(d.norm2_b, E);
    ggml_tensor* up = b.weight(d.ffn_up, d.ffn_up_type, d.ffn_up_ne0, d.ffn_up_ne1, d.ffn_up_bytes);
    ggml_tensor* upb = b.f32(d.ffn_up_b, F);
    ggml_tensor* down = b.weight(d.ffn_down, d.ffn_down_type, d.ffn_down_ne0, d.ffn_down_ne1, d.ffn_down_bytes);
    ggml_tensor* downb = b.f32(d.ffn_down_b, E);
    ggml_tensor* pa = b.input(GGML_TYPE_I32, T, 1, d.rope_pos_a, size_t(T) * sizeof(int32_t));
    ggml_tensor* pb = b.input(GGML_TYPE_I32, T, 1, d.rope_pos_b, size_t(T) * sizeof(int32_t));
    for (const Upload& u : b.uploads)
        if (!u.tensor) return vxg::fail(msg("failed to create input tensors."));

    ggml_tensor* h = layer_norm(ctx, x, n1w, n1b, d.eps);
    ggml_tensor* q = repeat_bias(ctx, ggml_mul_mat(ctx, wq, h), bq, E);
    ggml_tensor* k = repeat_bias(ctx, ggml_mul_mat(ctx, wk, h), bk, E);
    ggml_tensor* v = repeat_bias(ctx, ggml_mul_mat(ctx, wv, h), bv, E);
    if (!q || !k || !v) return vxg::fail(msg("failed to build Q/K/V projections."));
    // Queries and keys are rotated by the same positions, so their products depend on the distance
    // between rows. Values carry no position and stay unrotated.
    q = rope_2d_half(ctx, q, pa, pb, T, H, hd, d.rope_theta);
    k = rope_2d_half(ctx, k, pa, pb, T, H, hd, d.rope_theta);
    if (!q || !k) return vxg::fail(msg("failed to build 2D RoPE."));
    q = by_head(ctx, q, GGML_TYPE_F32);
    // Keys and values go to F16 after the rotation. The test's reference rounds at the same point,
    // so a change of type or order here has to be made there as well.
    k = by_head(ctx, k, GGML_TYPE_F16);
    v = by_head(ctx, ggml_reshape_3d(ctx, v, hd, H, T), GGML_TYPE_F16);
    if (!q || !k || !v) return vxg::fail(msg("failed to build attention layouts."));

    std::vector<int> offsets = {0, T};
    if (!d.full_attention) offsets.assign(d.window_offsets, d.window_offsets + d.n_windows + 1);
    const int windows = int(offsets.size()) - 1;
    ggml_tensor* att = nullptr;
    for (int i = 0; i < windows; ++i) {
        const int start = offsets[size_t(i)], len = offsets[size_t(i) + 1] - start;
        ggml_tensor* qs = segment_view(ctx, q, hd, len, H, start);
        ggml_tensor* ks = segment_view(ctx, k, hd, len, H, start);
        ggml_tensor* vs = segment_view(ctx, v, hd, len, H, start);
        if (!qs || !ks || !vs) return vxg::fail(msg("failed to create a window view."));
        // No mask is passed because the views already hold nothing but the window's rows. The
        // scale is the usual 1 / sqrt(head_dim), about 0.177 for 32.
        ggml_tensor* fa = ggml_flash_attn_ext(ctx, qs, ks, vs, nullptr, 1.0f / std::sqrt(float(hd)), 0.0f, 0.0f);
        if (!fa) return vxg::fail(msg("failed to create flash attention."));
        ggml_prec_set_acc(fa, GGML_PREC_F32);
        // Asked for each window, since the window length is part of the geometry. A refusal comes
        // before graph memory is allocated.
        if (!vxg::backend_supports_op(fa))
            return vxg::fail(msg("backend does not support flash attention for this geometry."));
        // Attention returns the rows in the third dimension, so joining there in ascending window
        // order restores the original row order.
        att = att ? ggml_concat(ctx, att, fa, 2) : fa;  // [hd, heads, rows]
    }
    // The reshape needs contiguous data, and heads times head width equals E by dimensions_ok().
    ggml_tensor* o = ggml_reshape_2d(ctx, ggml_cont(ctx, att), E, T);
    ggml_tensor* x1 = ggml_add(ctx, x, repeat_bias(ctx, ggml_mul_mat(ctx, wo, o), bo, E));
    ggml_tensor* f = repeat_bias(ctx, ggml_mul_mat(ctx, up, layer_norm(ctx, x1, n2w, n2b, d.eps)), upb, F);
    // Overwriting f is possible because nothing else in the graph reads the value before the
    // activation.
    f = ggml_gelu_erf_inplace(ctx, f);
    ggml_tensor* y = ggml_add(ctx, x1, repeat_bias(ctx, ggml_mul_mat(ctx, down, f), downb, E));
    ggml_tensor* copy = ggml_cpy(ctx, y, out);
    if (!copy) return vxg::fail(msg("failed to build output node."));
    // Without the flag the allocator could hand this memory to another node before the download.
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    if (!graph) return vxg::fail(msg("failed to create graph."));
    ggml_build_forward_expand(graph, copy);

    GallocrHandle alloc;
    ggml_backend_t backend = vxg::active_backend();
    // Allocation must precede the uploads below, which need tensors that already have a place in a
    // backend buffer.
    alloc.g = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!alloc.g || !ggml_gallocr_alloc_graph(alloc.g, graph))
        return vxg::fail(msg("failed to allocate bounded graph workspace."));
    vxg::host_read_barrier();
    ggml_backend_tensor_set(x, d.hidden.data, 0, size_t(T) * size_t(E) * sizeof(float));
    for (const Upload& u : b.uploads)
        if (!vxg::upload_to_tensor(u.tensor, u.host, u.bytes))
            return vxg::fail(msg("failed to allocate bounded graph workspace."));
    if (vxg::graph_compute_checked(backend, graph) != GGML_STATUS_SUCCESS)
        return vxg::fail(msg("graph execution failed."));
    // The result goes back over the rows that were uploaded as input. One plain copy is enough
    // because dimensions_ok() admits consecutive floats only.
    vxg::finalize_compute_with_download(out, d.hidden.data, size_t(T) * size_t(E) * sizeof(float));
    vxg::host_read_barrier();
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_tarn_sable

// run() uses strings and vectors, which can throw, and an exception must not pass into a C caller.
// It therefore runs inside guarded_entry, which is given 0, the failure result.
extern "C" int VXGgml_TarnSableVisionBlockQuantF32(const TarnSableVisionBlockDesc* desc) {
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown Tarn-Sable vision block failure."}, 0,
        [&] { return vxg_tarn_sable::run(desc); });
}
