// The T5 text encoder of the Wan models: one graph per call over RMS norms, per-layer
// relative-position attention bias and a gated-GELU feed-forward.
#include <cstring>
#include <string>

#include "graphops/wan_dit.h"
#include "media/wan/wan_bind.h"
#include "media/wan/wan_dit_graph.h"
#include "media/wan/wan_extents.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/handles.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/memory/cache_pins.h"

namespace vxg::wan {

namespace {

constexpr EntryName kName{UnknownErrorForm::kEntrySuffix, "WanT5Encode"};
// Rows in each layer's rel_bias table, so bucket ids run from 0 to 31.
constexpr int kBuckets = 32;
constexpr int kMaxLayers = 64;
// Projections run on inputs scaled down by 2^10 and scale back up: F16 weights with
// large activations would overflow otherwise.
constexpr float kDown = 0.0009765625f;
// The product of kDown and kUp is exactly 1, and as powers of two they normally shift only the
// exponent, adding no rounding of their own.
constexpr float kUp = 1024.0f;

// Everything the graph reads, checked on the host before any graph work: empty when
// sound, else the suffix of the entry's message.
std::string desc_problem(const VXGgmlWanT5Desc* d) {
    // The null test and the size test come before any other field is read.
    if (!d || d->size != int32_t(sizeof(VXGgmlWanT5Desc))) return kWanBadDescriptor;
    if (!d->token_ids || !d->buckets || !d->layers || !d->final_norm || !d->out) return kWanBadDescriptor;
    const int64_t n = d->tokens, D = d->dim, H = d->heads, Dh = d->head_dim;
    // The context holds 48 tensors a layer plus 1024: some 61 a layer run out past 78 layers.
    if (n < 1 || n > (1 << 15) || d->layer_count < 1 || d->layer_count > kMaxLayers || D < 1 || H < 1 || Dh < 1 ||
        H * Dh != D)
        return kWanBadDescriptor;
    // The row count is checked against itself, so the vocabulary may have any size that fits; the
    // token ids are then held to it.
    const VXGWanLin& emb = d->token_embedding;
    if (std::string p = wan_lin_problem(emb, D, emb.ne1, "token embedding", WanLinUse::kRows); !p.empty()) return p;
    for (int64_t i = 0; i < n; ++i)
        if (d->token_ids[i] < 0 || d->token_ids[i] >= emb.ne1) return kWanBadDescriptor;
    // With n at most 32768, n * n is at most 2^30.
    for (int64_t i = 0; i < n * n; ++i)
        if (d->buckets[i] < 0 || d->buckets[i] >= kBuckets) return kWanBadDescriptor;
    for (int i = 0; i < d->layer_count; ++i) {
        const VXGWanT5Layer& l = d->layers[i];
        if (!l.attn_norm || !l.ffn_norm || !l.rel_bias) return kWanBadDescriptor;
        // The gate sets the feed-forward width F; the up and down projections must agree with it.
        const int64_t F = l.ffn_gate.ne1;
        const std::string at = "layer " + std::to_string(i) + " ";
        if (std::string p = wan_lins_problem({{l.q, "q", D, D},
                                              {l.k, "k", D, D},
                                              {l.v, "v", D, D},
                                              {l.o, "attention output", D, D},
                                              {l.ffn_gate, "feed-forward gate", D, F},
                                              {l.ffn_up, "feed-forward up", D, F},
                                              {l.ffn_down, "feed-forward down", F, D}},
                                             at);
            !p.empty())
            return p;
        // The gate and up products, F32 [F, n].
        if (std::string p = wan_extents_problem(at + "feed-forward states", {F, n}, 4); !p.empty()) return p;
    }
    return {};
}

// Makes the pieces the layers repeat. It keeps a reference to the WanBind, so the weights made
// here are the ones encode later hands to wan_upload.
struct T5Build {
    ggml_context* ctx;
    WanBind& bind;
    float eps;

    ggml_tensor* weight(const VXGWanLin& r) {
        ggml_tensor* w = ggml_new_tensor_2d(ctx, ggml_type(r.type), r.ne0, r.ne1);
        bind.bind(w, r.weight, size_t(r.bytes));
        return w;
    }
    // With n1 left at 1 this is a norm's scale vector; the bias tables pass kBuckets, so 2 heads
    // give 2 * 32 floats, 256 bytes.
    ggml_tensor* vec(const float* host, int64_t n0, int64_t n1 = 1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
        bind.bind(t, host, size_t(n0 * n1) * sizeof(float));
        return t;
    }
    // The projection is linear, so scaling before and after cancels: an activation of 4096 enters
    // the product as 4, and the result is multiplied by 1024. Scaling only the output would come
    // too late to stop an overflow inside the product.
    ggml_tensor* s(const VXGWanLin& r, ggml_tensor* x) {
        return ggml_scale(ctx, ggml_mul_mat(ctx, weight(r), ggml_scale(ctx, x, kDown)), kUp);
    }
    // Normalizes each token's row by its root mean square, without subtracting a mean; w has one
    // row and broadcasts over the tokens.
    ggml_tensor* rms(ggml_tensor* x, ggml_tensor* w) { return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w); }
};

int encode(const VXGgmlWanT5Desc* d) {
    if (const std::string p = desc_problem(d); !p.empty()) return fail("WanT5Encode: " + p);
    if (!ensure_backend()) return 0;
    // Declared ahead of the context and the binder, so it outlives both and covers upload, compute
    // and readback.
    CachePinScope pins;
    // Two layers give 96, hence a graph of 608 nodes and room for 1120 tensor headers. A new op in
    // the layer loop counts against both limits and against kMaxLayers.
    const int64_t B = 48 * int64_t(d->layer_count);
    const int64_t n = d->tokens, D = d->dim, H = d->heads, Dh = d->head_dim;
    PooledContextHandle pooled;
    if (!pooled.init(ggml_graph_overhead_custom(size_t(B + 512), false) + size_t(B + 1024) * ggml_tensor_overhead() +
                     (size_t(4) << 20)))
        return fail("WanT5Encode: ctx alloc failed.");
    ggml_context* ctx = pooled.get();
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, size_t(B + 512), false);
    WanBind bind(ctx);
    T5Build b{ctx, bind, d->eps};

    ggml_tensor* ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    // Flat because ggml_get_rows takes its indices as a list; each layer reshapes the looked-up
    // rows to n by n.
    ggml_tensor* buckets = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n * n);
    // One value per key, shaped to broadcast over queries and heads. Null when the caller gives no
    // bias, and later steps test for that.
    ggml_tensor* key_bias = d->key_bias ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n, 1, 1) : nullptr;
    for (ggml_tensor* t : {ids, buckets, key_bias})
        if (t) ggml_set_input(t);
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n);

    ggml_tensor* h = ggml_get_rows(ctx, b.weight(d->token_embedding), ids);
    for (int i = 0; i < d->layer_count; ++i) {
        const VXGWanT5Layer& l = d->layers[i];
        // Element (k, q, head) = table[bucket(q, k)][head].
        ggml_tensor* table = b.vec(l.rel_bias, H, kBuckets);
        // The key varies fastest in the caller's buckets: the pair (q, k) sits at q * n + k.
        ggml_tensor* pos = ggml_reshape_3d(ctx, ggml_get_rows(ctx, table, buckets), H, n, n);
        // Heads move to the outermost axis, [H, n, n] to [n, n, H], to line up with the attention
        // scores below.
        pos = ggml_cont(ctx, ggml_permute(ctx, pos, 2, 0, 1, 3));
        if (key_bias) pos = ggml_add(ctx, pos, key_bias);

        ggml_tensor* a = b.rms(h, b.vec(l.attn_norm, D));
        // Splits [D, n] into heads and moves them outermost so that ggml_mul_mat batches over
        // them: for D = 16 and H = 2, [16, n] becomes [8, 2, n], then [8, n, 2].
        auto heads = [&](ggml_tensor* x) {
            return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, Dh, H, n), 0, 2, 1, 3));
        };
        ggml_tensor* q = heads(b.s(l.q, a));
        ggml_tensor* k = heads(b.s(l.k, a));
        // Left as [Dh, H, n], since vt permutes it directly to [n, Dh, H], with the keys first as
        // the product with p needs.
        ggml_tensor* v = ggml_reshape_3d(ctx, b.s(l.v, a), Dh, H, n);
        // Scores are [keys, queries, heads] and the softmax runs over the keys. The position and
        // key biases must be added before it, and the scores are not divided by the root of Dh.
        ggml_tensor* p = ggml_soft_max(ctx, ggml_add(ctx, ggml_mul_mat(ctx, k, q), pos));
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));
        // The product is [Dh, n, H]; swapping the last two axes and making the result contiguous
        // lets the reshape below join the heads back into rows of D.
        ggml_tensor* o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, p), 0, 2, 1, 3));
        // The residual adds to h as it was before the norm; the feed-forward block does the same.
        h = ggml_add(ctx, h, b.s(l.o, ggml_reshape_2d(ctx, o, D, n)));

        ggml_tensor* f = b.rms(h, b.vec(l.ffn_norm, D));
        // Only the gate branch goes through GELU; the up branch stays linear and is multiplied in
        // element by element.
        ggml_tensor* gated = ggml_mul(ctx, ggml_gelu(ctx, b.s(l.ffn_gate, f)), b.s(l.ffn_up, f));
        h = ggml_add(ctx, h, b.s(l.ffn_down, gated));
    }
    // The copy's result is a view of out, so computing y fills the tensor that is read back at the
    // end.
    ggml_tensor* y = ggml_cpy(ctx, b.rms(h, b.vec(d->final_norm, D)), out);
    ggml_set_output(y);
    ggml_build_forward_expand(graph, y);

    ggml_backend_buffer_t own = nullptr;
    // The shared allocator is tried first. If it declines, each tensor of the context gets memory
    // in a buffer owned by this call.
    if (!alloc_graph_reuse_gallocr(graph)) {
        own = ggml_backend_alloc_ctx_tensors(ctx, active_backend());
        if (!own) return fail("WanT5Encode: buffer alloc failed.");
    }
    // Frees the fallback buffer on every return below, a failed compute included; with the shared
    // allocator own stays null and nothing is freed.
    struct BufferFree {
        ggml_backend_buffer_t b;
        ~BufferFree() {
            if (b) ggml_backend_buffer_free(b);
        }
    } own_guard{own};
    std::vector<WanUpload> inputs{{ids, d->token_ids, ggml_nbytes(ids)}, {buckets, d->buckets, ggml_nbytes(buckets)}};
    if (key_bias) inputs.push_back({key_bias, d->key_bias, ggml_nbytes(key_bias)});
    // Has to follow allocation, because the tensors have no memory to write to before it.
    wan_upload(bind, inputs);
    if (!wan_compute(graph)) return fail("WanT5Encode: graph compute failed.");
    // Backends may compute asynchronously, so wait before reading the result.
    wan_synchronize();
    // The only write to the caller's out, D * n floats, so a refused or failed call leaves it as
    // it was.
    ggml_backend_tensor_get(out, d->out, 0, ggml_nbytes(out));
    return succeed();
}

}  // namespace

}  // namespace vxg::wan

// A null desc is allowed and comes back as a bad descriptor.
extern "C" VXG_API int VXGgml_WanT5Encode(const VXGgmlWanT5Desc* desc) {
    return vxg::guarded_entry(vxg::wan::kName, 0, [&] { return vxg::wan::encode(desc); });
}
