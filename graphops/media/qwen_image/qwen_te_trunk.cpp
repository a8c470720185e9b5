// The Qwen text encoder's decoder trunk: every layer over one prompt in one graph, so no
// intermediate returns to the host except traced ones.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "graphops/qwen_text_encoder.h"
#include "media/qwen_image/qwen_te_check.h"
#include "media/qwen_image/qwen_te_trace.h"
#include "runners/shared/layer_call.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/env_settings.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/graph_support.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg {

namespace {

// Floor of context_bytes: a trunk that needs less still gets this much.
constexpr uint64_t kContextBytes = 33554432;
// Upper bound of the tensors one layer adds, its traces included.
constexpr size_t kTensorsPerLayer = 192;

// Room for 96 nodes per layer plus a fixed part for what lies outside the layers; 28 layers give
// 3712.
size_t graph_nodes(int32_t layers) { return 96 * size_t(layers) + 1024; }

// A deep trunk gets a larger context instead of overrunning ggml's.
uint64_t context_bytes(int32_t layers) {
    const size_t need = ggml_graph_overhead_custom(graph_nodes(layers), false) +
                        (kTensorsPerLayer * size_t(layers) + 64) * ggml_tensor_overhead();
    return std::max<uint64_t>(kContextBytes, need);
}

// b is null for a projection without a bias, and project then skips the addition.
struct Projection {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
};

// Adds decoder layers to the graph that te_trunk creates. Its methods only record operations;
// values exist once te_trunk has allocated, uploaded and computed. It holds references, so the
// call, the descriptor and the trace must outlive it.
class TrunkBuilder {
public:
    TrunkBuilder(LayerCall& call, const VXGgmlQwenTeTrunkDesc& d, ggml_cgraph* graph, TeTrace& trace)
        : call_(call), ctx_(call.ctx()), d_(d), graph_(graph), trace_(trace),
          prescale_(env_switch_default_off("VX_QWEN21_TE_PRESCALE")) {}

    // One decoder layer over h [hidden, T]; returns its output before any addition.
    ggml_tensor* layer(int index, ggml_tensor* h, ggml_tensor* cos, ggml_tensor* sin, ggml_tensor* mask);

private:
    const int weights_ = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;

    Projection bind(const VXGgmlQwenTeWeight& w) {
        Projection p;
        p.w = call_.weight({w.data, w.type, w.in, w.out, int64_t(w.bytes)});
        p.b = call_.vector(w.bias, w.out, true, weights_);
        return p;
    }
    // The prescale path multiplies by 1/1024 before the product and by 1024 after it, which
    // cancels out. It is used for quantized weights only.
    ggml_tensor* project(const Projection& p, ggml_tensor* x) {
        ggml_tensor* y = qi_mm(ctx_, p.w, x, prescale_ && ggml_is_quantized(p.w->type) ? 1 : 0);
        return p.b ? ggml_add(ctx_, y, p.b) : y;
    }
    // Normalizes along the first dimension: all hidden values of a token for the layer norms, one
    // head's values for Q and K once they are reshaped.
    ggml_tensor* norm(ggml_tensor* x, ggml_tensor* w) { return ggml_mul(ctx_, ggml_rms_norm(ctx_, x, d_.eps), w); }
    void trace(int layer, ggml_tensor* t, const char* name, float scale = 1.0f) {
        trace_.add(ctx_, graph_, layer, t, name, scale);
    }

    LayerCall& call_;
    ggml_context* ctx_;
    const VXGgmlQwenTeTrunkDesc& d_;
    ggml_cgraph* graph_;
    TeTrace& trace_;
    bool prescale_;
};

// Attention and a gated MLP, each normalized on the way in and added back to its input. The trace
// calls in between record nothing unless index is the traced layer.
ggml_tensor* TrunkBuilder::layer(int index, ggml_tensor* h, ggml_tensor* cos, ggml_tensor* sin, ggml_tensor* mask) {
    const VXGgmlQwenTeLayer& l = d_.layers[index];
    const int64_t hd = d_.head_dim, nh = d_.heads, nkv = d_.kv_heads, T = d_.T;
    trace(index, h, "input");
    ggml_tensor* attn_norm = call_.vector(l.attn_norm, d_.hidden, true, weights_);
    ggml_tensor* mlp_norm = call_.vector(l.mlp_norm, d_.hidden, true, weights_);
    ggml_tensor* q_norm = call_.vector(l.q_norm, hd, true, weights_);
    ggml_tensor* k_norm = call_.vector(l.k_norm, hd, true, weights_);
    const Projection pq = bind(l.q), pk = bind(l.k), pv = bind(l.v), po = bind(l.o);
    const Projection pg = bind(l.gate), pu = bind(l.up), pd = bind(l.down);

    ggml_tensor* y1 = norm(h, attn_norm);
    trace(index, y1, "norm1");
    ggml_tensor* q = ggml_reshape_3d(ctx_, project(pq, y1), hd, nh, T);
    ggml_tensor* k = ggml_reshape_3d(ctx_, project(pk, y1), hd, nkv, T);
    ggml_tensor* v = ggml_reshape_3d(ctx_, project(pv, y1), hd, nkv, T);
    trace(index, q, "q");
    trace(index, k, "k");
    trace(index, v, "v");
    q = norm(q, q_norm);
    k = norm(k, k_norm);
    trace(index, q, "qnorm");
    trace(index, k, "knorm");
    q = qte_rope_half(ctx_, q, cos, sin, int32_t(hd), int32_t(nh), int32_t(T));
    k = qte_rope_half(ctx_, k, cos, sin, int32_t(hd), int32_t(nkv), int32_t(T));
    trace(index, q, "qrope");
    trace(index, k, "krope");

    // Per head: [hd, T, heads]; query heads share key/value heads in consecutive groups.
    ggml_tensor* qh = ggml_cont(ctx_, ggml_permute(ctx_, q, 0, 2, 1, 3));
    ggml_tensor* kh = ggml_cont(ctx_, ggml_permute(ctx_, k, 0, 2, 1, 3));
    // Token positions come first here so that the product with probs sums over the keys.
    ggml_tensor* vt = ggml_cont(ctx_, ggml_permute(ctx_, v, 1, 2, 0, 3));  // [T, hd, kv heads]
    const float scale = 1.0f / std::sqrt(float(hd));
    // ggml_mul_mat sums over the shared first dimension, hd, and repeats kh along the heads. With
    // 8 query heads and 2 kv heads, query heads 0 to 3 use kv head 0 and 4 to 7 use kv head 1;
    // te_geometry_ok has made sure the counts divide.
    ggml_tensor* scores = ggml_mul_mat(ctx_, kh, qh);  // [T keys, T queries, heads]
    // The softmax below applies the factor itself, so the traced copy needs it separately. For hd
    // = 64 it is 0.125.
    trace(index, scores, "scores", scale);
    // The mask is added before the softmax, so an entry of -inf becomes a probability of 0.
    ggml_tensor* probs = ggml_soft_max_ext(ctx_, scores, mask, scale, 0.0f);
    trace(index, probs, "probs");
    ggml_tensor* heads = ggml_mul_mat(ctx_, vt, probs);  // [hd, T, heads]
    ggml_tensor* merged =
        ggml_reshape_2d(ctx_, ggml_cont(ctx_, ggml_permute(ctx_, heads, 0, 2, 1, 3)), d_.hidden, T);
    trace(index, merged, "merged");
    ggml_tensor* a = project(po, merged);
    trace(index, a, "attn_out");
    ggml_tensor* h1 = ggml_add(ctx_, h, a);
    trace(index, h1, "attn_residual");

    ggml_tensor* y2 = norm(h1, mlp_norm);
    trace(index, y2, "norm2");
    ggml_tensor* g = project(pg, y2);
    trace(index, g, "gate");
    ggml_tensor* u = project(pu, y2);
    trace(index, u, "up");
    ggml_tensor* m = ggml_mul(ctx_, ggml_silu(ctx_, g), u);
    trace(index, m, "activated");
    ggml_tensor* dn = project(pd, m);
    trace(index, dn, "down");
    ggml_tensor* out = ggml_add(ctx_, h1, dn);
    trace(index, out, "output");
    return out;
}

// Entry (key j, query i): 0 for j <= i, -inf above.
std::vector<float> causal_mask(int64_t T) {
    // For T = 3 the rows are (0, -inf, -inf), (0, 0, -inf) and (0, 0, 0), so a token attends to
    // itself and to earlier ones.
    std::vector<float> m(size_t(T * T));
    for (int64_t i = 0; i < T; ++i)
        for (int64_t j = 0; j < T; ++j) m[size_t(j + T * i)] = j <= i ? 0.0f : -INFINITY;
    return m;
}

// The order of the stages matters: tensors made while building have no storage until
// allocate_reusing, so the uploads follow it, and the output is read only after the backend is
// synchronized.
int te_trunk(const VXGgmlQwenTeTrunkDesc* d) {
    if (!d || d->size != int32_t(sizeof(VXGgmlQwenTeTrunkDesc)) || !d->input || !d->output || !d->rope_cos ||
        !d->rope_sin || !d->layers || d->layer_count <= 0 || d->T < 1)
        return fail("QwenTeTrunk: bad descriptor.");
    // This reads the layer array, so the pointers and the layer count have to be checked before
    // it.
    if (const char* e = te_trunk_error(*d)) return fail(e);
    if (!ensure_backend()) return 0;
    TeTrace trace;

    LayerCall call;
    // ggml keeps a graph's size in an int.
    if (graph_nodes(d->layer_count) > size_t(INT32_MAX) || !call.init(context_bytes(d->layer_count)))
        return fail("QwenTeTrunk: ctx alloc failed.");
    host_read_barrier();
    ggml_context* ctx = call.ctx();
    const int64_t hidden = d->hidden, T = d->T;
    ggml_tensor* input = call.input(GGML_TYPE_F32, hidden, T);
    ggml_tensor* cos = call.input(GGML_TYPE_F32, d->head_dim, T);
    ggml_tensor* sin = call.input(GGML_TYPE_F32, d->head_dim, T);
    ggml_tensor* mask = call.input(GGML_TYPE_F32, T, T);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, graph_nodes(d->layer_count), false);
    if (!graph) return fail("QwenTeTrunk: graph alloc failed.");

    TrunkBuilder builder(call, *d, graph, trace);
    // The clamp drops additions past the last layer and treats a negative count as none. With a
    // count of 3, layers 0, 1 and 2 get one each.
    const int32_t additions = d->additions ? std::clamp(d->addition_count, 0, d->layer_count) : 0;
    std::vector<ggml_tensor*> added;
    ggml_tensor* h = input;
    for (int32_t l = 0; l < d->layer_count; ++l) {
        h = builder.layer(l, h, cos, sin, mask);
        if (l < additions) {
            // Added after the whole layer, so the next layer sees the sum while the traced output
            // of this one does not.
            added.push_back(call.input(GGML_TYPE_F32, hidden, T));
            h = ggml_add(ctx, h, added.back());
        }
    }
    // The result gets a tensor of its own, marked as an output, so its memory is not reused before
    // it is read back.
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, T);
    ggml_set_output(out);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, h, out));
    // Weights uploaded per call must not share memory with earlier nodes.
    for (const HostUpload& u : call.bc.uploads) ggml_set_input(u.tensor);

    if (!graph_nodes_supported(graph)) return fail("QwenTeTrunk: op unsupported by backend.");
    if (!call.allocate_reusing(graph, true)) return fail("QwenTeTrunk: buffer alloc failed.");
    host_read_barrier();
    if (!perform_host_uploads(call.bc)) return fail("QwenTeTrunk: buffer alloc failed.");
    ggml_backend_tensor_set(input, d->input, 0, ggml_nbytes(input));
    ggml_backend_tensor_set(cos, d->rope_cos, 0, ggml_nbytes(cos));
    ggml_backend_tensor_set(sin, d->rope_sin, 0, ggml_nbytes(sin));
    const std::vector<float> mask_values = causal_mask(T);
    ggml_backend_tensor_set(mask, mask_values.data(), 0, ggml_nbytes(mask));
    // The additions lie one after another, hidden x T floats each: with hidden 8 and T 3, the one
    // at index 2 starts at float 48.
    for (size_t i = 0; i < added.size(); ++i)
        ggml_backend_tensor_set(added[i], d->additions + i * size_t(hidden * T), 0, ggml_nbytes(added[i]));
    if (!call.compute(graph, "QwenTeTrunk: graph compute failed.")) return 0;
    synchronize_checked(active_backend());
    ggml_backend_tensor_get(out, d->output, 0, ggml_nbytes(out));
    // A failed trace fails the call even though d->output has been filled by then.
    if (!trace.write()) return 0;
    return succeed();
}

}  // namespace

}  // namespace vxg

extern "C" int32_t VXGgml_QwenTeTrunk(const VXGgmlQwenTeTrunkDesc* desc) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "QwenTeTrunk: unknown error."}, 0,
                              [&] { return vxg::te_trunk(desc); });
}
