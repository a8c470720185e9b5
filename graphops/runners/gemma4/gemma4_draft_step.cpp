// One token of a Gemma 4 draft model whose layers attend to the target model's caches
// (rows before the token's position, read through views, never written).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "graphops/gemma4.h"
#include "runners/gemma4/gemma4_decode_args.h"
#include "runners/gemma4/gemma4_graph_parts.h"
#include "runners/shared/cached_host_binder.h"
#include "runners/shared/graph_context.h"
#include "runners/shared/layer_kv_graph.h"
#include "runners/shared/model_arg_check.h"
#include "runners/shared/rope_factors.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/handles.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/kv_window.h"
#include "runtime/graph/reuse_buffers.h"
#include "runtime/memory/cache_pins.h"

namespace vxg_gemma4 {

namespace {

constexpr uint64_t kContextBytes = 33554432;
constexpr const char* kLabel = "Gemma4 draft step";
constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
// Used for the cache tensors, whereas the weights and norms take kWeights.
constexpr int kCompute = GGML_BACKEND_BUFFER_USAGE_COMPUTE;

// The entry point's parameters in one struct, filled by position, so the field order is part of
// the contract. The pointers are borrowed for the call. Two widths run through it: n_embd_target
// for the token embedding and the hidden state going in and out, n_embd for the layers between.
struct DraftArgs {
    int token;
    const float* target_hidden;
    int position, n_embd_target, n_embd, n_layers, n_heads, n_vocab, kv_type;
    const float* rope_freqs;
    int n_rope_freqs;
    ModelMatrix tok_embd, pre_proj, post_proj, output;
    const float* output_norm;
    const float* const* attn_norm;
    LayerMatrix wq;
    const float* const* attn_q_norm;
    LayerMatrix wo;
    const float* const* attn_post_norm;
    const float* const* ffn_norm;
    LayerMatrix ffn_gate, ffn_up, ffn_down;
    const float* const* ffn_post_norm;
    const float* layer_scales;
    // A nonzero swa_layers entry marks a layer whose cache is a ring of kv_rows rows; zero marks a
    // global one, whose row index is the position.
    const int *head_dims, *n_kv_heads, *swa_layers;
    const float* rope_bases;
    const int* n_rots;
    void* const* k_caches;
    void* const* v_caches;
    const int* kv_rows;
    float* logits;
    float* hidden_out;
    float eps;
};

// One layer's leaf tensors. There are no key or value projections and no key norm, because keys
// and values come ready-made from the target's caches, which k_cache and v_cache stand for.
struct DraftLayer {
    ggml_tensor *attn_norm, *wq, *q_norm, *wo, *post_attn, *ffn_norm, *gate, *up, *down, *post_ffn;
    ggml_tensor *k_cache, *v_cache;
    int64_t cache_bytes;
};

// Returns an empty string when the arguments can be used, else the message for the caller. The
// conditions stop at the first failure, so later ones may rely on earlier ones, such as a pointer
// tested before it is indexed.
std::string refusal(const DraftArgs& a) {
    vxg::ModelArgCheck c(kLabel);
    if (!c.require(a.n_layers >= 0, "negative layer count.") ||
        !c.require(a.target_hidden && a.n_embd_target >= 1 && a.n_embd >= 1, "the hidden state is missing.") ||
        !c.require(a.logits && a.hidden_out && a.n_vocab >= 1, "the outputs are missing.") ||
        !c.require(a.n_heads >= 1, "no query heads.") || !c.require(a.output_norm, "output_norm is missing.") ||
        !c.require(vxg::layer_kv_type_supported(a.kv_type), "unsupported key/value cache type."))
        return c.refusal();
    // The 64-bit copies keep 2 * et from overflowing. With widths of 2048 and 1024, pre_proj has
    // to map 4096 values to 1024 and post_proj 1024 back to 2048.
    const int64_t et = a.n_embd_target, e = a.n_embd;
    if (!c.table("tok_embd", a.tok_embd.weight(), et, 1) || !c.token("token", a.token, a.tok_embd.ne1) ||
        !c.weight("pre_proj", -1, a.pre_proj.weight(), 2 * et, e) ||
        !c.weight("post_proj", -1, a.post_proj.weight(), e, et) ||
        !c.weight("output", -1, a.output.weight(), e, a.n_vocab))
        return c.refusal();
    // With no layers the per-layer arrays may be null; what was checked so far is then all that is
    // used.
    if (a.n_layers == 0) return c.refusal();
    if (!c.require(a.attn_norm && a.wq.ptr && a.wq.shapes() && a.attn_q_norm && a.wo.ptr && a.wo.shapes() &&
                       a.attn_post_norm && a.ffn_norm && a.ffn_gate.ptr && a.ffn_gate.shapes() && a.ffn_up.ptr &&
                       a.ffn_up.shapes() && a.ffn_down.ptr && a.ffn_down.shapes() && a.ffn_post_norm &&
                       a.layer_scales && a.head_dims && a.n_kv_heads && a.swa_layers && a.rope_bases && a.n_rots &&
                       a.k_caches && a.v_caches && a.kv_rows,
                   "a per-layer weight or value array is missing."))
        return c.refusal();
    // Runs only after the arrays themselves were found present, since it indexes them all. Each
    // layer may have its own head size, key/value head count and cache capacity.
    for (int l = 0; l < a.n_layers; ++l) {
        const std::string at = "layer " + std::to_string(l);
        const int hd = a.head_dims[l], nkv = a.n_kv_heads[l], rots = a.n_rots[l];
        // Widened before multiplying, so that large head counts cannot overflow int.
        const int64_t qw = int64_t(hd) * a.n_heads;
        int64_t bytes = 0;
        // Rotation works on pairs, so the count has to be even and at most the head size. A global
        // layer needs a factor per pair: 64 rotated dimensions need 32. The gate matrix sets the
        // feed-forward width that up and down are then held to, so its presence is tested first.
        if (!c.require(a.kv_rows[l] >= 1, at + " has a cache capacity below 1.") ||
            !c.require(hd >= 1, at + " has no valid head geometry.") || !c.heads(l, a.n_heads, nkv) ||
            !c.require(rots >= 2 && rots <= hd && rots % 2 == 0, at + " has an invalid rotary dimension count.") ||
            !c.require(!(a.rope_freqs && a.n_rope_freqs > 0 && a.swa_layers[l] == 0) || a.n_rope_freqs >= rots / 2,
                       at + " has fewer frequency factors than rotary pairs.") ||
            !c.require(a.attn_norm[l] && a.attn_q_norm[l] && a.attn_post_norm[l] && a.ffn_norm[l] &&
                           a.ffn_post_norm[l],
                       at + " norm weight is missing.") ||
            !c.weight("wq", l, a.wq.at(l), e, qw) || !c.weight("wo", l, a.wo.at(l), qw, e) ||
            !c.require(a.ffn_gate.has(l), at + " ffn_gate is missing.") ||
            !c.weight("ffn_gate", l, a.ffn_gate.at(l), e, a.ffn_gate.ne1[l]) ||
            !c.weight("ffn_up", l, a.ffn_up.at(l), e, a.ffn_gate.ne1[l]) ||
            !c.weight("ffn_down", l, a.ffn_down.at(l), a.ffn_gate.ne1[l], e) ||
            !c.cache("key cache", l, a.k_caches[l], a.kv_type, hd, a.kv_rows[l], nkv, bytes) ||
            !c.cache("value cache", l, a.v_caches[l], a.kv_type, hd, a.kv_rows[l], nkv, bytes))
            return c.refusal();
    }
    return c.refusal();
}


// Node budget for both the context size and the graph's capacity, so the two cannot drift apart.
// Four layers give 1152; a negative count is treated as zero.
size_t graph_nodes(int n_layers) { return size_t(std::max(n_layers, 0)) * 160 + 512; }

// The tensors that have to be reached again after the build: inputs to set, weights and caches to
// bind, and the two results to read. Only freqs may be null once the build has succeeded.
struct DraftGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor *tok, *th, *pos, *freqs = nullptr;
    ggml_tensor *tok_embd, *pre_proj, *post_proj, *output, *out_norm, *logits, *next;
    std::vector<DraftLayer> layers;
};

// Attention of q [hd, n_heads, 1] over the n rows of the target cache before position.
ggml_tensor* attend_target(ggml_context* ctx, const DraftArgs& a, int l, ggml_tensor* q, const DraftLayer& t) {
    const int hd = a.head_dims[l], nkv = a.n_kv_heads[l], cap = a.kv_rows[l];
    const bool ring = a.swa_layers[l] != 0;
    // A global cache has its rows from index 0, so its window is position rows long; draft_step
    // has already turned away caches shorter than that. A ring holds at most cap rows.
    const int n = ring ? std::min(cap, a.position) : a.position;
    // The oldest row still held. With cap 512 and position 700, n is 512 and start 188, so the
    // window runs from 188 to 511 and on from 0 to 187. At position 100 it is simply rows 0 to 99.
    const int start = ring ? (a.position - n) % cap : 0;
    const ggml_type kt = ggml_type(a.kv_type);
    ggml_tensor* k = vxg::view_kv_cache_window(ctx, t.k_cache, hd, cap, nkv, start, n, kt, 0, 0);
    ggml_tensor* v = vxg::view_kv_cache_window(ctx, t.v_cache, hd, cap, nkv, start, n, kt, 0, 0);
    if (!k || !v) {
        vxg::fail("draft donor cache view failed");
        return nullptr;
    }
    ggml_tensor* qh = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));      // [hd, 1, n_heads]
    // Softmax runs over the n rows. No mask is needed, as the window holds only rows before the
    // token. When nkv is below n_heads, neighbouring query heads share a key head: with 8 and 2,
    // heads 0 to 3 use the first. As in the decode graph, the scores are not divided by sqrt(hd).
    ggml_tensor* p = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, qh));            // [n, 1, n_heads]
    // The product sums over the first dimension, so the rows have to come first here. The copy is
    // needed because ggml does not accept a transposed left operand.
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));                 // [n, hd, nkv]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, p);                                // [hd, 1, n_heads]
    // Swaps the heads back next to hd before flattening, giving the hd * n_heads values that wo
    // takes, head after head.
    return ggml_reshape_1d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), int64_t(hd) * a.n_heads);
}


// The factors the graph holds: as many as its global layers read; 0: none.
int freqs_read(const DraftArgs& a) {
    // Also covers a non-null pointer with a zero count, in which case the global layers rotate by
    // their base alone.
    if (!a.rope_freqs || a.n_rope_freqs <= 0) return 0;
    // A ring layer reports 0 because build passes it no factors; a global one with 64 rotated
    // dimensions reports 32.
    return vxg::rope_factors_read(a.n_rope_freqs, a.n_layers,
                                  [&](int l) { return a.swa_layers[l] == 0 ? a.n_rots[l] / 2 : 0; });
}

// Lays out the whole step in ctx: embed and join, project down, run the layers, then branch into
// logits and next state. Returns 0 only when a cache view fails, with the error already set.
int build(ggml_context* ctx, const DraftArgs& a, DraftGraph& g) {
    g.tok = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    g.th = g4_vec(ctx, a.n_embd_target);
    g.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    // Marked as inputs so that the allocator keeps their memory apart; draft_step writes them
    // after allocation.
    for (ggml_tensor* t : {g.tok, g.th, g.pos}) ggml_set_input(t);
    if (freqs_read(a) > 0) {
        g.freqs = g4_vec(ctx, freqs_read(a));
        ggml_set_input(g.freqs);
    }
    g.tok_embd = g4_matrix(ctx, a.tok_embd);
    g.pre_proj = g4_matrix(ctx, a.pre_proj);
    g.post_proj = g4_matrix(ctx, a.post_proj);
    g.output = g4_matrix(ctx, a.output);
    g.out_norm = g4_vec(ctx, a.n_embd);
    // The embedding is scaled by the root of the target's width, not the draft's, because the
    // table has the target's width: 2304 gives 48.
    ggml_tensor* e = ggml_scale(ctx, ggml_get_rows(ctx, g.tok_embd, g.tok), std::sqrt(float(a.n_embd_target)));
    // The order is fixed by pre_proj's columns: token embedding first, target state second. Both
    // have the same length, so a swap would pass every shape check and still give wrong results.
    ggml_tensor* in = ggml_concat(ctx, ggml_reshape_1d(ctx, e, a.n_embd_target), g.th, 0);
    ggml_tensor* x = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, g.pre_proj, g4_column(ctx, in)), a.n_embd);
    // Full size before the loop, so the reference t stays valid.
    g.layers.resize(size_t(a.n_layers));
    for (int l = 0; l < a.n_layers; ++l) {
        DraftLayer& t = g.layers[size_t(l)];
        const int hd = a.head_dims[l], nkv = a.n_kv_heads[l], cap = a.kv_rows[l];
        t.attn_norm = g4_vec(ctx, a.n_embd);
        t.wq = g4_matrix(ctx, a.wq, l);
        t.q_norm = g4_vec(ctx, hd);
        t.wo = g4_matrix(ctx, a.wo, l);
        t.post_attn = g4_vec(ctx, a.n_embd);
        t.ffn_norm = g4_vec(ctx, a.n_embd);
        t.gate = g4_matrix(ctx, a.ffn_gate, l);
        t.up = g4_matrix(ctx, a.ffn_up, l);
        t.down = g4_matrix(ctx, a.ffn_down, l);
        t.post_ffn = g4_vec(ctx, a.n_embd);
        // The shape has to be exactly that of the target's cache, because binding puts this tensor
        // on the same memory. Another capacity or head size would address the wrong rows.
        t.k_cache = ggml_new_tensor_3d(ctx, ggml_type(a.kv_type), hd, cap, nkv);
        t.v_cache = ggml_new_tensor_3d(ctx, ggml_type(a.kv_type), hd, cap, nkv);
        t.cache_bytes = vxg::layer_kv_bytes(a.kv_type, hd, cap, nkv);

        // Only a query is projected. It is normed per head and rotated to the token's own
        // position, to match the keys, which the target's decode rotated before storing them.
        ggml_tensor* q = ggml_mul_mat(ctx, t.wq, g4_column(ctx, g4_normed(ctx, x, t.attn_norm, a.eps)));
        q = g4_normed(ctx, ggml_reshape_2d(ctx, q, hd, a.n_heads), t.q_norm, a.eps);
        q = ggml_rope_ext(ctx, ggml_reshape_3d(ctx, q, hd, a.n_heads, 1), g.pos,
                          a.swa_layers[l] == 0 ? g.freqs : nullptr, a.n_rots[l], GGML_ROPE_TYPE_NEOX, 0,
                          a.rope_bases[l], 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        ggml_tensor* o = attend_target(ctx, a, l, q, t);
        // The view failure has set the last error, so the null is only passed on.
        if (!o) return 0;
        o = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, t.wo, g4_column(ctx, o)), a.n_embd);
        // The norm applies to the attention output before the residual is added, the same order as
        // in the target's layers; the feed-forward half below repeats it.
        x = ggml_add(ctx, g4_normed(ctx, o, t.post_attn, a.eps), x);
        ggml_tensor* y = g4_column(ctx, g4_normed(ctx, x, t.ffn_norm, a.eps));
        ggml_tensor* act = ggml_mul(ctx, ggml_gelu(ctx, ggml_mul_mat(ctx, t.gate, y)), ggml_mul_mat(ctx, t.up, y));
        ggml_tensor* d = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, t.down, act), a.n_embd);
        x = ggml_add(ctx, g4_normed(ctx, d, t.post_ffn, a.eps), x);
        // Applies to the residual as well, so it comes after both additions.
        if (std::fabs(a.layer_scales[l] - 1.0f) > 1e-6f) x = ggml_scale(ctx, x, a.layer_scales[l]);
    }
    // Both results branch off this one normed state: the logits through output, the next state
    // through post_proj. No soft cap is applied to the logits here.
    ggml_tensor* h = g4_column(ctx, g4_normed(ctx, x, g.out_norm, a.eps));
    g.logits = g4_vec(ctx, a.n_vocab);
    // Has the target's width, and so the shape that target_hidden needs on a following call.
    g.next = g4_vec(ctx, a.n_embd_target);
    ggml_tensor* lc = ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_mul_mat(ctx, g.output, h), a.n_vocab), g.logits);
    ggml_tensor* nc = ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_mul_mat(ctx, g.post_proj, h), a.n_embd_target), g.next);
    // Marked as outputs so that the allocator does not reuse their memory before they are read
    // back.
    ggml_set_output(g.logits);
    ggml_set_output(g.next);
    g.graph = ggml_new_graph_custom(ctx, graph_nodes(a.n_layers), false);
    // The first expansion brings in everything up to the shared state; the second adds just the
    // nodes that the first did not reach.
    ggml_build_forward_expand(g.graph, lc);
    ggml_build_forward_expand(g.graph, nc);
    return 1;
}

// Ties each weight, norm and cache tensor to caller memory. Inputs and outputs are left out, so
// they get their place from the allocation that follows.
void bind(vxg::HostBindContext& bc, const DraftArgs& a, DraftGraph& g) {
    // The usage defaults to weights, and only the two caches override it.
    auto put = [&](ggml_tensor* t, const void* host, size_t bytes, int usage = kWeights) {
        vxg::bind_host_tensor_try_cached(bc, vxg::kCachedBindThreshold, t, host, bytes, usage);
    };
    auto weight = [&](ggml_tensor* t, const LayerMatrix& m, int l) { put(t, m.ptr[l], size_t(m.bytes[l])); };
    // Norm arrays carry no byte count; the length follows from the model width, or from the
    // layer's head size for q_norm.
    const size_t eb = size_t(a.n_embd) * sizeof(float);
    put(g.tok_embd, a.tok_embd.ptr, size_t(a.tok_embd.bytes));
    put(g.pre_proj, a.pre_proj.ptr, size_t(a.pre_proj.bytes));
    put(g.post_proj, a.post_proj.ptr, size_t(a.post_proj.bytes));
    put(g.output, a.output.ptr, size_t(a.output.bytes));
    put(g.out_norm, a.output_norm, eb);
    for (int l = 0; l < a.n_layers; ++l) {
        DraftLayer& t = g.layers[size_t(l)];
        put(t.attn_norm, a.attn_norm[l], eb);
        weight(t.wq, a.wq, l);
        put(t.q_norm, a.attn_q_norm[l], size_t(a.head_dims[l]) * sizeof(float));
        weight(t.wo, a.wo, l);
        put(t.post_attn, a.attn_post_norm[l], eb);
        put(t.ffn_norm, a.ffn_norm[l], eb);
        weight(t.gate, a.ffn_gate, l);
        weight(t.up, a.ffn_up, l);
        weight(t.down, a.ffn_down, l);
        put(t.post_ffn, a.ffn_post_norm[l], eb);
        // The target's decode and verification bind the same pointers: the same device copies.
        put(t.k_cache, a.k_caches[l], size_t(t.cache_bytes), kCompute);
        put(t.v_cache, a.v_caches[l], size_t(t.cache_bytes), kCompute);
    }
}

// Runs the step from checks to read-back and returns 0 on failure. The caller's output arrays are
// written only at the very end, so an early return leaves them as they were.
int draft_step(const DraftArgs& a) {
    if (!vxg::ensure_backend()) return 0;
    // Callers rely on silent zeros before the first token and for a too-short global cache.
    if (a.position < 1) return 0;
    // Runs ahead of the argument check, so it tests the arrays it reads itself. A global cache of
    // 4096 rows at position 5000 ends here without a message; capacity equal to the position is
    // enough, as rows 0 to position - 1 are read.
    if (a.n_layers > 0 && a.swa_layers && a.kv_rows)
        for (int l = 0; l < a.n_layers; ++l)
            if (a.swa_layers[l] == 0 && a.kv_rows[l] < a.position) return 0;
    const std::string r = refusal(a);
    if (!r.empty()) return vxg::fail(r);

    vxg::PooledContextHandle pooled;
    // Sized by the same node budget that build gives the graph.
    if (!pooled.init(vxg::graph_context_bytes(graph_nodes(a.n_layers), kContextBytes)))
        return vxg::fail("Failed to create ggml context for Gemma4 draft step.");
    DraftGraph g;
    if (!build(pooled.get(), a, g)) return 0;
    // Declared ahead of the binds, so the scope spans all of them and lasts until the results have
    // been read.
    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    bind(bc, a, g);
    // Stays empty when the pooled buffers can be reused. Otherwise it owns the memory behind
    // inputs and results, and so has to live until the last read below.
    vxg::BufferHandle buffer;
    if (!vxg::alloc_ctx_tensors_reuse(pooled.get(), g.graph)) {
        buffer.reset(ggml_backend_alloc_ctx_tensors(pooled.get(), vxg::active_backend()));
        if (!buffer) return vxg::fail("Failed to allocate backend buffer for Gemma4 draft step.");
    }
    vxg::host_read_barrier();
    // Comes after allocation, because an upload needs a tensor that already has its place, and
    // before the compute that reads the data.
    if (!vxg::perform_host_uploads(bc)) return vxg::fail("Failed to allocate backend buffer for Gemma4 draft step.");
    // Fixed 32-bit copies to match the I32 tensors. The set calls below are synchronous, so locals
    // are enough here, unlike in the decode feed.
    const int32_t tok = a.token, pos = a.position;
    ggml_backend_tensor_set(g.tok, &tok, 0, sizeof(tok));
    ggml_backend_tensor_set(g.th, a.target_hidden, 0, ggml_nbytes(g.th));
    ggml_backend_tensor_set(g.pos, &pos, 0, sizeof(pos));
    // Copies only as many factors as the tensor holds, which is what the global layers read and
    // may be fewer than n_rope_freqs.
    if (g.freqs) ggml_backend_tensor_set(g.freqs, a.rope_freqs, 0, ggml_nbytes(g.freqs));
    if (vxg::graph_compute_checked(vxg::active_backend(), g.graph) != GGML_STATUS_SUCCESS)
        return vxg::fail("ggml backend graph execution failed for Gemma4 draft step.");
    vxg::host_read_barrier();
    // The sizes come from the tensors: the caller has to provide n_vocab floats for logits and
    // n_embd_target for hidden_out.
    ggml_backend_tensor_get(g.logits, a.logits, 0, ggml_nbytes(g.logits));
    ggml_backend_tensor_get(g.next, a.hidden_out, 0, ggml_nbytes(g.next));
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_gemma4

// C entry point. Each matrix arrives as pointer, type, two dimensions and byte count, and a
// per-layer matrix as five parallel arrays of n_layers entries.
extern "C" int VXGgml_Gemma4DraftStep(
    int token, const float* target_hidden, int position, int n_embd_target, int n_embd, int n_layers, int n_heads,
    int n_vocab, int kv_type, const float* rope_freqs, int n_rope_freqs, const void* tok_embd, int tok_embd_type,
    int64_t tok_embd_ne0, int64_t tok_embd_ne1, uint64_t tok_embd_bytes, const void* pre_proj, int pre_proj_type,
    int64_t pre_proj_ne0, int64_t pre_proj_ne1, uint64_t pre_proj_bytes, const void* post_proj, int post_proj_type,
    int64_t post_proj_ne0, int64_t post_proj_ne1, uint64_t post_proj_bytes, const void* output, int output_type,
    int64_t output_ne0, int64_t output_ne1, uint64_t output_bytes, const float* output_norm,
    const float* const* attn_norm, const void* const* wq, const int* wq_type, const int64_t* wq_ne0,
    const int64_t* wq_ne1, const uint64_t* wq_bytes, const float* const* attn_q_norm, const void* const* wo,
    const int* wo_type, const int64_t* wo_ne0, const int64_t* wo_ne1, const uint64_t* wo_bytes,
    const float* const* attn_post_norm, const float* const* ffn_norm, const void* const* ffn_gate,
    const int* ffn_gate_type, const int64_t* ffn_gate_ne0, const int64_t* ffn_gate_ne1,
    const uint64_t* ffn_gate_bytes, const void* const* ffn_up, const int* ffn_up_type, const int64_t* ffn_up_ne0,
    const int64_t* ffn_up_ne1, const uint64_t* ffn_up_bytes, const void* const* ffn_down, const int* ffn_down_type,
    const int64_t* ffn_down_ne0, const int64_t* ffn_down_ne1, const uint64_t* ffn_down_bytes,
    const float* const* ffn_post_norm, const float* layer_scales, const int* head_dims, const int* n_kv_heads,
    const int* swa_layers, const float* rope_bases, const int* n_rots, void* const* k_caches,
    void* const* v_caches, const int* kv_rows, float* logits, float* hidden_out, float eps) {
    using vxg_gemma4::LayerMatrix;
    // Filled by position, so this list has to follow the field order of DraftArgs. Neighbours of
    // the same type, such as k_caches and v_caches, would swap without a compiler error.
    const vxg_gemma4::DraftArgs a{
        token, target_hidden, position, n_embd_target, n_embd, n_layers, n_heads, n_vocab, kv_type, rope_freqs,
        n_rope_freqs, {tok_embd, tok_embd_type, tok_embd_ne0, tok_embd_ne1, tok_embd_bytes},
        {pre_proj, pre_proj_type, pre_proj_ne0, pre_proj_ne1, pre_proj_bytes},
        {post_proj, post_proj_type, post_proj_ne0, post_proj_ne1, post_proj_bytes},
        {output, output_type, output_ne0, output_ne1, output_bytes}, output_norm, attn_norm,
        LayerMatrix{wq, wq_type, wq_ne0, wq_ne1, wq_bytes}, attn_q_norm, LayerMatrix{wo, wo_type, wo_ne0, wo_ne1, wo_bytes},
        attn_post_norm, ffn_norm, LayerMatrix{ffn_gate, ffn_gate_type, ffn_gate_ne0, ffn_gate_ne1, ffn_gate_bytes},
        LayerMatrix{ffn_up, ffn_up_type, ffn_up_ne0, ffn_up_ne1, ffn_up_bytes},
        LayerMatrix{ffn_down, ffn_down_type, ffn_down_ne0, ffn_down_ne1, ffn_down_bytes}, ffn_post_norm,
        layer_scales, head_dims, n_kv_heads, swa_layers, rope_bases, n_rots, k_caches, v_caches, kv_rows, logits,
        hidden_out, eps};
    // Strings and vectors in the step can throw, and an exception must not leave a C function; the
    // 0 is the same failure result that draft_step gives.
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Gemma4 draft step."},
                              0, [&] { return vxg_gemma4::draft_step(a); });
}
