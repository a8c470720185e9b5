// One whole Qwen 3.5 gated-delta-net layer over a chunk of prompt tokens: one kept graph
// per geometry and weight types, only the latest chunk length kept.
#include <array>
#include <memory>
#include <mutex>

#include "ggml-backend.h"
#include "graphops/qwen35_gdn.h"
#include "runners/qwen35/qwen35_gdn_layer_graph.h"
#include "runners/qwen35/qwen35_gdn_resident.h"
#include "runners/qwen35/qwen35_gdn_table.h"
#include "runners/qwen35/qwen35_gdn_weight_check.h"
#include "runtime/bonsai/bonsai_registry.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/held_graph_resources.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/tensor_upload.h"

namespace vxg_q35gdn {

namespace {

// Runs one recurrent layer over a chunk of N tokens: normalise, four input projections, the gated
// delta-net step, the output projection and a residual add. A call is packed into one argument
// record, checked, then matched by geometry, weight types and epsilon to a kept graph, which is
// built on a miss. Under the entry's mutex the weights are bound first, then inputs are uploaded,
// the graph is computed and three results are read back. Weight pointers are not part of the key,
// so a kept graph must be bound again on every call.
constexpr size_t kContextBytes = 6291456;
constexpr size_t kGraphNodes = 8192;
constexpr int kWeights = 5;  // qkv, z, beta, alpha, out

// N, H, Dk, Dv, Hk, Hv, C, the five weight types
using PrefillKey = IntsEpsKey<int32_t, 12>;
using PrefillKeyHash = IntsEpsKeyHash<PrefillKey>;
// Relies on N being the first integer of the key; eviction and the graph count both use it.
int32_t n_of(const PrefillKey& k) { return k.f[0]; }

// One kept graph with the tensors a call fills and reads. Calls sharing an entry share these
// tensors, so the mutex has to be held from binding the weights until the last read.
struct PrefillEntry {
    vxg::GraphResources g;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *hidden = nullptr, *input_norm = nullptr, *conv_w = nullptr, *dt_bias = nullptr, *A = nullptr,
                *ssm_norm = nullptr, *conv_state = nullptr, *delta_state = nullptr;
    std::array<ggml_tensor*, kWeights> w{};
    // Weights in the entry's own buffer, uploaded on every call.
    std::array<bool, kWeights> uploaded{};
    // Results have their own tensors, so the graph does not write over its input states.
    ggml_tensor *hidden_out = nullptr, *conv_out = nullptr, *delta_out = nullptr;
    std::mutex mutex;
};

using PrefillTable = SharedEntryTable<PrefillKey, PrefillEntry, PrefillKeyHash>;

PrefillTable& prefill_table() {
    // The table is held by a pointer that is never deleted, so no static destructor runs for it
    // and the exit hook can still clear it.
    static PrefillTable* t = new PrefillTable;
    return *t;
}

void prefill_exit_cleanup() { prefill_table().clear(); }

struct PrefillArgs {
    float* hidden;
    int H, N;
    const float* input_norm;
    std::array<WeightArg, kWeights> w;
    const float *conv_w, *dt_bias, *A, *ssm_norm, *conv_in, *delta_in;
    float *conv_out, *delta_out;
    int C, Dk, Dv, Hk, Hv;
    float eps;

    // Dv is left out because check() accepts only Dv equal to Dk.
    GdnLayerDims dims() const { return {N, C, Dk, Hk, Hv, eps}; }
};

// Quantised weights live in the device-copy cache; F32 ones, and quantised ones the
// cache cannot take (on the CPU: memory it cannot wrap), sit in the entry's buffer and
// are uploaded per call.
bool bind_weights(PrefillEntry& e, const PrefillArgs& a, bool at_build) {
    for (int i = 0; i < kWeights; ++i) {
        const WeightArg& w = a.w[size_t(i)];
        ggml_tensor* t = e.w[size_t(i)];
        if (at_build) {
            // The build pass only decides where each weight lives. Nothing is uploaded here
            // because the entry's buffer does not exist yet; the pass before compute does that.
            // This branch cannot return false.
            e.uploaded[size_t(i)] = w.type == GGML_TYPE_F32 ||
                                    !bind_resident(t, w.data, size_t(w.bytes), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        } else if (e.uploaded[size_t(i)]) {
            if (!vxg::upload_to_tensor(t, w.data, size_t(w.bytes))) return false;
        } else if (!bind_resident(t, w.data, size_t(w.bytes), GGML_BACKEND_BUFFER_USAGE_WEIGHTS)) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<PrefillEntry> build_entry(const PrefillArgs& a) {
    const GdnLayerDims d = a.dims();
    // Channels are the query, key and value widths together: Hk = 2, Hv = 4 and Dk = Dv = 4 give 2
    // x 2 x 4 + 4 x 4 = 32.
    const int64_t cc = d.conv_channels();
    auto e = std::make_shared<PrefillEntry>();
    ggml_context* ctx = init_kept_context(e->g, kContextBytes);
    if (!ctx) {
        vxg::fail("RecPrefill: ctx init failed.");
        return nullptr;
    }
    auto f32 = [&](int64_t a0, int64_t a1 = 1, int64_t a2 = 1) { return ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a0, a1, a2); };
    e->hidden = f32(a.H, a.N);
    e->input_norm = f32(a.H);
    e->conv_w = f32(a.C, cc);
    e->dt_bias = f32(a.Hv);
    e->A = f32(a.Hv);
    e->ssm_norm = f32(a.Dv);
    // A kernel of width C needs the C - 1 rows before the chunk to produce its first token, so C =
    // 4 carries 3 per channel.
    e->conv_state = f32(a.C - 1, cc);
    e->delta_state = f32(a.Dk, a.Dv, a.Hv);
    for (int i = 0; i < kWeights; ++i) {
        const WeightArg& w = a.w[size_t(i)];
        e->w[size_t(i)] = ggml_new_tensor_2d(ctx, ggml_type(w.type), w.ne0, w.ne1);
    }
    e->hidden_out = f32(a.H, a.N);
    e->conv_out = f32(a.C - 1, cc);
    e->delta_out = f32(a.Dk, a.Dv, a.Hv);

    ggml_tensor* x = ggml_reshape_2d(ctx, e->hidden, a.H, a.N);
    ggml_tensor* xn = ggml_mul(ctx, ggml_rms_norm(ctx, x, a.eps), ggml_reshape_1d(ctx, e->input_norm, a.H));
    GdnLayerInputs in;
    in.qkv = ggml_mul_mat(ctx, e->w[0], xn);
    in.z = ggml_mul_mat(ctx, e->w[1], xn);
    in.beta = ggml_mul_mat(ctx, e->w[2], xn);
    in.alpha = ggml_mul_mat(ctx, e->w[3], xn);
    in.conv_w = ggml_reshape_2d(ctx, e->conv_w, a.C, cc);
    in.dt_bias = ggml_reshape_1d(ctx, e->dt_bias, a.Hv);
    in.A = ggml_reshape_1d(ctx, e->A, a.Hv);
    in.ssm_norm = ggml_reshape_1d(ctx, e->ssm_norm, a.Dv);
    in.conv_state = ggml_reshape_2d(ctx, e->conv_state, a.C - 1, cc);
    in.delta_state = e->delta_state;
    GdnLayerResult r;
    if (!build_gdn_layer(ctx, in, d, r)) {
        vxg::fail("RecPrefill: convolution shape refused.");
        return nullptr;
    }
    // The residual adds the input as it was before normalisation.
    ggml_tensor* out = ggml_add(ctx, x, ggml_mul_mat(ctx, e->w[4], r.out));
    e->graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    ggml_tensor* copies[3] = {ggml_cpy(ctx, out, ggml_reshape_2d(ctx, e->hidden_out, a.H, a.N)),
                              ggml_cpy(ctx, r.conv_state, ggml_reshape_2d(ctx, e->conv_out, a.C - 1, cc)),
                              ggml_cpy(ctx, r.delta_state, e->delta_out)};
    // Each copy is expanded on its own, since the two state copies are not ancestors of the hidden
    // output and would otherwise be missing from the graph.
    for (ggml_tensor* c : copies) {
        ggml_set_output(c);
        ggml_build_forward_expand(e->graph, c);
    }
    vxg::host_read_barrier();
    // Has to come before allocation: ggml allocates only tensors without memory, so weights
    // already bound to the cache take no space in this buffer.
    bind_weights(*e, a, true);
    e->g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, vxg::active_backend()));
    if (!e->g.buffer) {
        vxg::fail("RecPrefill: buffer alloc failed.");
        return nullptr;
    }
    return e;
}

// The order matters: Hk is known to be positive before the modulo, and the sizes are known to fit
// before any width is multiplied out below. Hv = 4 with Hk = 3 leaves 1 and is refused.
int check(const PrefillArgs& a) {
    if (a.H < 1 || a.N < 1) return vxg::fail("RecPrefill: bad N/hidden.");
    if (a.Hk < 1 || a.Hv < 1 || a.Hv % a.Hk != 0) return vxg::fail("RecPrefill: bad head counts.");
    const void* ptrs[] = {a.hidden,  a.input_norm, a.w[0].data, a.w[1].data, a.w[2].data, a.w[3].data,
                          a.w[4].data, a.conv_w,  a.dt_bias,   a.A,         a.ssm_norm,  a.conv_in,
                          a.delta_in,  a.conv_out, a.delta_out};
    for (const void* p : ptrs)
        if (!p) return vxg::fail("RecPrefill: null pointer argument.");
    // The delta-rule operator takes square per-head states.
    const GdnLayerDims d = a.dims();
    // C = 1 would leave a convolution state of no rows. Head counts and widths of INT32_MAX make a
    // channel count beyond 64 bits, which the size test refuses.
    if (a.C < 2 || a.Dk < 1 || a.Dv != a.Dk || !gdn_layer_sizes_fit(d))
        return vxg::fail("RecPrefill: bad conv kernel or head widths.");
    // The first four weights map H inputs to their own widths; the last maps the value width back
    // to H, so its result can be added to the input.
    const int64_t rows[kWeights] = {d.conv_channels(), d.value_width(), a.Hv, a.Hv, a.H};
    const int64_t cols[kWeights] = {a.H, a.H, a.H, a.H, d.value_width()};
    for (int i = 0; i < kWeights; ++i)
        if (!weight_matches(a.w[size_t(i)], cols[i], rows[i])) return vxg::fail("RecPrefill: weight shape mismatch.");
    return 1;
}

// Uploads the call's inputs, runs the entry's graph and reads its outputs back; the
// caller holds the entry's mutex with its weights bound.
int compute(PrefillEntry& e, const PrefillArgs& a) {
    // Byte counts come from the tensors, as the host arrays carry no length. The caller must
    // supply H x N floats for hidden, (C - 1) x channels for the convolution state and Dk x Dv x
    // Hv for the delta state.
    const std::pair<ggml_tensor*, const float*> inputs[] = {
        {e.hidden, a.hidden},   {e.input_norm, a.input_norm}, {e.conv_w, a.conv_w},       {e.dt_bias, a.dt_bias},
        {e.A, a.A},             {e.ssm_norm, a.ssm_norm},     {e.conv_state, a.conv_in}, {e.delta_state, a.delta_in}};
    for (const auto& [t, host] : inputs)
        if (!vxg::upload_to_tensor(t, host, ggml_nbytes(t))) return vxg::fail("RecPrefill: input upload refused.");
    ggml_backend_t backend = vxg::active_backend();
    if (vxg::graph_compute_checked(backend, e.graph) != GGML_STATUS_SUCCESS)
        return vxg::fail("RecPrefill: graph compute failed.");
    // The backend may still be computing when the call above returns, so the reads wait for it.
    vxg::synchronize_checked(backend);
    // Host memory is first written here, after the inputs were consumed. So the state outputs may
    // be the same arrays as the state inputs, and an earlier failure leaves hidden and both states
    // as they were.
    ggml_backend_tensor_get(e.hidden_out, a.hidden, 0, ggml_nbytes(e.hidden_out));
    ggml_backend_tensor_get(e.conv_out, a.conv_out, 0, ggml_nbytes(e.conv_out));
    ggml_backend_tensor_get(e.delta_out, a.delta_out, 0, ggml_nbytes(e.delta_out));
    return vxg::succeed();
}

int run(const PrefillArgs& a) {
    // The graph multiplies by the weights as plain matrices and would ignore a registered
    // transform.
    for (const WeightArg& w : a.w)
        if (vxg::bonsai_weight_has_transform(w.data))
            return vxg::fail("RecPrefill: Bonsai transforms require the transform-aware projection path.");
    if (!vxg::ensure_backend()) return 0;
    if (!check(a)) return 0;

    PrefillKey key;
    // N must stay first for n_of(). Epsilon is in the key because it is fixed into the graph's
    // operations at build time.
    key.f = {a.N, a.H, a.Dk, a.Dv, a.Hk, a.Hv, a.C, a.w[0].type, a.w[1].type, a.w[2].type, a.w[3].type, a.w[4].type};
    key.eps = a.eps;
    if (std::shared_ptr<PrefillEntry> kept = prefill_table().find(key)) {
        std::lock_guard<std::mutex> lock(kept->mutex);
        vxg::host_read_barrier();
        if (bind_weights(*kept, a, false)) return compute(*kept, a);
        // Built for weights the device-copy cache held, which these it cannot: build for them.
        prefill_table().erase(key);
    }
    std::shared_ptr<PrefillEntry> e = build_entry(a);
    if (!e) return 0;
    // Entries of another chunk length are dropped, while other weight types at the same N stay.
    // Two types at N = 512 keep two graphs; a following call at N = 100 leaves one. Later steps
    // use the entry the table returns.
    e = prefill_table().insert(key, e, [&](const PrefillKey& k) { return n_of(k) != n_of(key); });
    static std::once_flag once;
    register_exit_once(once, prefill_exit_cleanup);

    std::lock_guard<std::mutex> lock(e->mutex);
    vxg::host_read_barrier();
    // Needed even for a fresh entry, as this pass fills the weights that live in its own buffer.
    if (!bind_weights(*e, a, false)) return vxg::fail("RecPrefill: per-call weight bind failed.");
    return compute(*e, a);
}

}  // namespace

// A negative n counts the graphs of every chunk length.
size_t recurrent_prefill_graph_count(int n) {
    return prefill_table().count_if([n](const PrefillKey& k) { return n < 0 || n_of(k) == n; });
}

}  // namespace vxg_q35gdn

// Overwrites hidden in place with the layer's output and returns 1, or returns 0 with the reason
// kept as the last error. To continue a sequence, pass the written states as the next chunk's
// inputs.
extern "C" int VXGgml_Qwen35RecurrentLayerPrefill(
    float* hidden, int H, int N, const float* input_norm, const void* qkv_w, int qkv_type, int64_t qkv_ne0,
    int64_t qkv_ne1, uint64_t qkv_bytes, const void* z_w, int z_type, int64_t z_ne0, int64_t z_ne1, uint64_t z_bytes,
    const void* beta_w, int beta_type, int64_t beta_ne0, int64_t beta_ne1, uint64_t beta_bytes, const void* alpha_w,
    int alpha_type, int64_t alpha_ne0, int64_t alpha_ne1, uint64_t alpha_bytes, const void* out_w, int out_type,
    int64_t out_ne0, int64_t out_ne1, uint64_t out_bytes, const float* conv_w, const float* dt_bias, const float* A,
    const float* ssm_norm, const float* conv_state_in, const float* delta_state_in, float* conv_state_out,
    float* delta_state_out, int C, int Dk, int Dv, int Hk, int Hv, float eps) {
    using namespace vxg_q35gdn;
    // Initialised by position, so the order must follow PrefillArgs, and the weights must stay
    // qkv, z, beta, alpha, out, because the graph and the shape checks index them by number.
    const PrefillArgs a{hidden,
                        H,
                        N,
                        input_norm,
                        {{{qkv_w, qkv_type, qkv_ne0, qkv_ne1, qkv_bytes},
                          {z_w, z_type, z_ne0, z_ne1, z_bytes},
                          {beta_w, beta_type, beta_ne0, beta_ne1, beta_bytes},
                          {alpha_w, alpha_type, alpha_ne0, alpha_ne1, alpha_bytes},
                          {out_w, out_type, out_ne0, out_ne1, out_bytes}}},
                        conv_w,
                        dt_bias,
                        A,
                        ssm_norm,
                        conv_state_in,
                        delta_state_in,
                        conv_state_out,
                        delta_state_out,
                        C,
                        Dk,
                        Dv,
                        Hk,
                        Hv,
                        eps};
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 recurrent layer prefill."}, 0,
        [&] { return run(a); });
}
