// Writes the draft model's key/value context from target features: every draft layer's
// key and value rows of count tokens at caller-chosen cache rows. Kept graphs replay
// with new features, positions and rows.
#include <string>
#include <vector>

#include "graphops/dflash.h"
#include "runners/dflash/dflash_run.h"
#include "runners/shared/layer_matrix.h"
#include "runners/shared/model_arg_check.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/decode_input.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg_dflash {

namespace {

constexpr const char* kPrefix = "DFlash inject: ";
// Upper bounds of the tensors a build makes: the inputs and the projection, and per layer.
constexpr int64_t kBaseTensors = 16, kLayerTensors = 24;

// Borrowed views of one call's arguments. slots gives a token's cache row and positions its rotary
// position, so the two may differ and need not be in order. The weight, norm and cache arrays have
// one entry per layer.
struct InjectArgs {
    const float* features;
    int feat_width, count;
    const int64_t* slots;
    const int32_t* positions;
    int n_layers, n_embd, head_dim;
    float eps, freq_base, freq_scale;
    int n_kv_heads, kv_rows;
    vxg::ModelMatrix fc;
    const float* fc_norm;
    vxg::LayerMatrix wk, wv;
    const float* const* k_norm;
    void* const* k_cache;
    void* const* v_cache;
    int kv_type;

    // The sizes a kept graph is tied to, compared before a replay. count is left out because the
    // pool key already holds it.
    std::vector<int64_t> shape() const {
        return {feat_width, n_layers, n_embd, head_dim, n_kv_heads, kv_rows, kv_type};
    }
};

int refuse(const std::string& what) { return vxg::fail(kPrefix + what); }

// Returns an empty string when the call may go on, else the refusal text. Replays pass through
// here too, so new slots are range-checked even when no graph is built. Null slots skip that
// check; build refuses them itself.
std::string check(const InjectArgs& a, int64_t& cache_bytes) {
    vxg::ModelArgCheck c("DFlash inject");
    if (!c.require(a.feat_width >= 1 && a.n_embd >= 1 && a.head_dim >= 1 && a.n_kv_heads >= 1 && a.kv_rows >= 1 &&
                       a.fc_norm && a.wk.ptr && a.wk.shapes() && a.wv.ptr && a.wv.shapes() && a.k_norm &&
                       a.k_cache && a.v_cache,
                   "invalid arguments."))
        return c.refusal();
    c.require(a.head_dim % 2 == 0, "head_dim " + std::to_string(a.head_dim) + " is odd; the rotation needs pairs.");
    c.weight("fc", -1, a.fc.weight(), a.feat_width, a.n_embd);
    const int64_t kv_width = int64_t(a.head_dim) * a.n_kv_heads;
    for (int l = 0; l < a.n_layers && c.ok(); ++l) {
        c.weight("wk", l, a.wk.at(l), a.n_embd, kv_width);
        c.weight("wv", l, a.wv.at(l), a.n_embd, kv_width);
        c.require(a.k_norm[l] != nullptr, "layer " + std::to_string(l) + " k_norm is missing.");
        // Discarded, because a value cache has the same type and dimensions as its key cache and
        // build binds both with cache_bytes.
        int64_t v_bytes = 0;
        c.cache("k_cache", l, a.k_cache[l], a.kv_type, a.head_dim, a.kv_rows, a.n_kv_heads, cache_bytes);
        c.cache("v_cache", l, a.v_cache[l], a.kv_type, a.head_dim, a.kv_rows, a.n_kv_heads, v_bytes);
    }
    // ggml's row write aborts on a row outside the cache; a device copy would be overrun.
    for (int i = 0; a.slots && i < a.count && c.ok(); ++i)
        c.require(a.slots[i] >= 0 && a.slots[i] < a.kv_rows,
                  "slot " + std::to_string(a.slots[i]) + " of row " + std::to_string(i) +
                      " is outside the cache of " + std::to_string(a.kv_rows) + " rows.");
    return c.refusal();
}

// Needs tensors that already have memory, so build calls it after allocate. The sets are
// asynchronous, and both callers issue a host read barrier after the run before they report
// success.
void feed(const InjectArgs& a, ggml_tensor* features, ggml_tensor* positions, ggml_tensor* slots) {
    vxg::decode_input_set_async(features, a.features, size_t(a.feat_width) * size_t(a.count) * sizeof(float));
    vxg::decode_input_set_async(positions, a.positions, size_t(a.count) * sizeof(int32_t));
    vxg::decode_input_set_async(slots, a.slots, size_t(a.count) * sizeof(int64_t));
}

// Reruns a kept graph whose weights and caches stay bound as they were at build time. A failed run
// empties the slot, so the next call with this key builds again.
int replay(const InjectArgs& a, DfCache& slot) {
    ++g_df_counts.inject_replays;
    vxg::host_read_barrier();
    feed(a, slot.tensors[0], slot.tensors[1], slot.tensors[2]);
    if (!df_replay(kPrefix, "dflash inject", slot)) return 0;
    vxg::host_read_barrier();
    return vxg::succeed();
}

// Builds and runs the graph and, given a slot, tries to keep it there. A null slot means a one-off
// graph in pooled memory.
int build(const InjectArgs& a, DfCache* slot, int64_t cache_bytes) {
    ++g_df_counts.inject_builds;
    if (!a.features || !a.positions || !a.slots)
        return refuse("features, positions and slots are needed to build the graph.");
    DfBuild b(kPrefix, slot);
    if (!b.init()) return 0;
    ggml_context* ctx = b.ctx();
    const int64_t n = a.count, hd = a.head_dim, nkv = a.n_kv_heads;
    // Every layer adds its weights, caches and some fifteen nodes to one metadata context.
    const int64_t nodes = 64 * int64_t(a.n_layers) + 256;
    // Asked before the first tensor exists, so that too many layers give an error instead of an
    // abort inside ggml. Two layers ask for 16 + 2 * 24 = 64 tensors and 64 * 2 + 256 = 384 nodes.
    if (!df_room(ctx, kBaseTensors + kLayerTensors * int64_t(a.n_layers), nodes))
        return b.fail((std::to_string(a.n_layers) + " layers need more graph than one context holds.").c_str());

    ggml_tensor* features = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.feat_width, n);
    ggml_tensor* positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_tensor* slots = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, n);
    for (ggml_tensor* t : {features, positions, slots}) ggml_set_input(t);

    const int weights = int(GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_tensor* fc = ggml_new_tensor_2d(ctx, ggml_type(a.fc.type), a.fc.ne0, a.fc.ne1);
    ggml_tensor* fc_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.n_embd);
    b.binder.bind(fc, a.fc.ptr, size_t(a.fc.bytes), weights);
    b.binder.bind(fc_norm, a.fc_norm, size_t(a.n_embd) * sizeof(float), weights);
    // Projects each token from feat_width to n_embd, normalises it by its root mean square and
    // scales it by fc_norm. Every layer below reads this same x; no layer feeds the next.
    ggml_tensor* x = ggml_mul(ctx, ggml_rms_norm(ctx, ggml_mul_mat(ctx, fc, features), a.eps), fc_norm);

    ggml_cgraph* graph = ggml_new_graph_custom(ctx, size_t(nodes), false);
    for (int l = 0; l < a.n_layers; ++l) {
        const vxg::LayerWeight kw = a.wk.at(l), vw = a.wv.at(l);
        ggml_tensor* wk = ggml_new_tensor_2d(ctx, ggml_type(kw.type), kw.ne0, kw.ne1);
        ggml_tensor* wv = ggml_new_tensor_2d(ctx, ggml_type(vw.type), vw.ne0, vw.ne1);
        ggml_tensor* k_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hd);
        const ggml_type kv_type = a.kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ggml_tensor* k_cache = ggml_new_tensor_3d(ctx, kv_type, hd, a.kv_rows, nkv);
        ggml_tensor* v_cache = ggml_new_tensor_3d(ctx, kv_type, hd, a.kv_rows, nkv);
        b.binder.bind(wk, kw.data, size_t(kw.bytes), weights);
        b.binder.bind(wv, vw.data, size_t(vw.bytes), weights);
        b.binder.bind(k_norm, a.k_norm[l], size_t(hd) * sizeof(float), weights);
        b.binder.bind_cache(k_cache, a.k_cache[l], size_t(cache_bytes));
        b.binder.bind_cache(v_cache, a.v_cache[l], size_t(cache_bytes));

        // Split into heads before the norm, so the root mean square is taken over one head's hd
        // values and k_norm, also hd long, is repeated across heads and tokens.
        ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wk, x), hd, nkv, n);
        k = ggml_mul(ctx, ggml_rms_norm(ctx, k, a.eps), k_norm);
        // ggml_rope_ext pairs positions with dimension 2, which is the token dimension only until
        // the permute below. The trailing 0, 1, 0, 0 leave out YaRN extrapolation.
        k = ggml_rope_ext(ctx, k, positions, nullptr, int(hd), GGML_ROPE_TYPE_NEOX, 0, a.freq_base, a.freq_scale,
                          0.0f, 1.0f, 0.0f, 0.0f);
        // Swaps heads and tokens to hd, n, nkv, matching the cache, whose dimension 1 is the row
        // that slots index; cont makes the permuted view contiguous.
        k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
        // Values take neither norm nor rotation.
        ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wv, x), hd, nkv, n);
        v = ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
        // Nothing reads the result of a row write, so each one is added to the graph as a root;
        // otherwise it would not run. With slots 9 and 6, token 0 lands in row 9 and token 1 in
        // row 6 of every head.
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, k_cache, k, slots));
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, v_cache, v, slots));
    }

    if (!b.allocate(graph)) return 0;
    feed(a, features, positions, slots);
    if (!b.compute(graph)) return 0;
    vxg::host_read_barrier();
    // Null without a slot, or when a cache has to be written back to the host. The tensor order
    // stored here is the one replay passes to feed.
    if (DfCache* kept = b.keep(graph, a.wk.ptr[0], a.k_cache[0], a.count)) {
        kept->tensors[0] = features;
        kept->tensors[1] = positions;
        kept->tensors[2] = slots;
        kept->shape = a.shape();
    }
    return vxg::succeed();
}

// Layers are counted before check, whose loop would pass over zero layers in silence while the
// pool key still reads entry 0 of wk and k_cache.
int inject(const InjectArgs& a) {
    if (!vxg::ensure_backend()) return 0;
    if (a.count < 1 || a.n_layers < 1) return refuse("invalid arguments.");
    int64_t cache_bytes = 0;
    const std::string refusal = check(a, cache_bytes);
    if (!refusal.empty()) return vxg::fail(refusal);
    if (!df_keeps_graphs()) return build(a, nullptr, cache_bytes);
    DfCachePool& pool = g_df_inject_pools[vxg::g_active_rank];
    DfCache* hit = pool.find(a.wk.ptr[0], a.k_cache[0], a.count);
    if (hit && hit->graph && hit->shape == a.shape()) return replay(a, *hit);
    return build(a, &pool.claim(a.wk.ptr[0], a.k_cache[0], a.count), cache_bytes);
}

}  // namespace

}  // namespace vxg_dflash

// Returns 1 on success and 0 on refusal or failure, with the reason as the last error. features
// may be null when a kept graph is replayed, which then uses the rows of the previous call.
extern "C" int VXGgml_DFlashInject(const float* features, int feat_width, int count, const int64_t* slots,
                                   const int32_t* positions, int n_layers, int n_embd, int head_dim, float eps,
                                   float freq_base, float freq_scale, int n_kv_heads, int kv_rows, const void* fc,
                                   int fc_type, int64_t fc_ne0, int64_t fc_ne1, uint64_t fc_bytes,
                                   const float* fc_norm, const void* const* wk, const int* wk_type,
                                   const int64_t* wk_ne0, const int64_t* wk_ne1, const uint64_t* wk_bytes,
                                   const void* const* wv, const int* wv_type, const int64_t* wv_ne0,
                                   const int64_t* wv_ne1, const uint64_t* wv_bytes, const float* const* k_norm,
                                   void* const* k_cache, void* const* v_cache, int kv_type) {
    const vxg_dflash::InjectArgs a{features, feat_width, count, slots, positions, n_layers, n_embd, head_dim, eps,
                                   freq_base, freq_scale, n_kv_heads, kv_rows,
                                   {fc, fc_type, fc_ne0, fc_ne1, fc_bytes}, fc_norm,
                                   {wk, wk_type, wk_ne0, wk_ne1, wk_bytes}, {wv, wv_type, wv_ne0, wv_ne1, wv_bytes}, k_norm, k_cache, v_cache, kv_type};
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in DFlash inject."}, 0,
                              [&] { return vxg_dflash::inject(a); });
}
