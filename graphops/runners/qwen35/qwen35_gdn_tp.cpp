// One rank's share of the heads of a Qwen 3.5 gated-delta-net layer. The recurrent
// states stay in the rank's device copies of the caller's state buffers between calls.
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
#include "runtime/memory/cache_entries.h"
#include "runtime/memory/tensor_upload.h"

namespace vxg_q35gdn {

namespace {

constexpr size_t kContextBytes = 4194304;
constexpr size_t kGraphNodes = 8192;

// rank, N, H, Dk, Dv, Hk, Hv, C, in-projection type
using TpKey = IntsEpsKey<int32_t, 9>;
using TpKeyHash = IntsEpsKeyHash<TpKey>;
// Reads slot 0, so it depends on the order in which run() fills key.f. The eviction rule and
// gdn_tp_graph_count() select entries through this and n_of().
int32_t rank_of(const TpKey& k) { return k.f[0]; }
int32_t n_of(const TpKey& k) { return k.f[1]; }

// One built graph with the tensors that run() fills before a compute and reads after it. Entries
// are held by shared_ptr, so a call that has already looked one up keeps it alive when the table
// is cleared.
struct TpEntry {
    vxg::GraphResources g;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *hidden = nullptr, *input_norm = nullptr, *conv_w = nullptr, *dt_bias = nullptr, *A = nullptr,
                *ssm_norm = nullptr, *in_proj = nullptr, *conv_state = nullptr, *delta_state = nullptr,
                *output = nullptr;
    // Held from the state bind to the output read-back. Calls with equal keys share these tensors,
    // and without the lock one call could overwrite another's inputs.
    std::mutex mutex;
};

using TpTable = SharedEntryTable<TpKey, TpEntry, TpKeyHash>;

// Allocated on the heap and reached through a pointer, so no static destructor runs for the table
// at process exit; tp_exit_cleanup() empties it instead.
TpTable& tp_table() {
    static TpTable* t = new TpTable;
    return *t;
}

void tp_exit_cleanup() { tp_table().clear(); }

struct TpArgs {
    const float* hidden;
    int H, N;
    const float* input_norm;
    WeightArg in_proj;
    const float *conv_w, *dt_bias, *A, *ssm_norm;
    float *conv_state, *delta_state, *output;
    int P, conv_channels, key_width, value_width, Hk, Hv, Dk, Dv, C;
    float eps;

    GdnLayerDims dims() const { return {N, C, Dk, Hk, Hv, eps}; }
    // A kernel of C columns needs the C - 1 columns before the current one, in F32. With 12
    // channels and C = 4 that is 12 * 4 * 3 = 144 bytes.
    size_t conv_bytes() const { return size_t(conv_channels) * 4 * size_t(C - 1); }
    // One Dk x Dk F32 matrix per value head, so one head with Dk = 4 takes 64 bytes.
    size_t delta_bytes() const { return size_t(Hv) * size_t(Dk) * size_t(Dk) * 4; }
};

// The projection and both states at the rank's current device copies; the graph's views
// of the states follow them.
bool bind_residents(TpEntry& e, const TpArgs& a) {
    if (!bind_resident(e.in_proj, a.in_proj.data, size_t(a.in_proj.bytes), GGML_BACKEND_BUFFER_USAGE_WEIGHTS) ||
        !bind_resident(e.conv_state, a.conv_state, a.conv_bytes(), GGML_BACKEND_BUFFER_USAGE_COMPUTE) ||
        !bind_resident(e.delta_state, a.delta_state, a.delta_bytes(), GGML_BACKEND_BUFFER_USAGE_COMPUTE))
        return false;
    // A ggml view stores its own data address, so after the state tensors are bound anew the
    // graph's views would still point at the earlier memory. The projection is used without views
    // and needs no refresh.
    if (e.graph) {
        refresh_views(e.graph, e.conv_state);
        refresh_views(e.graph, e.delta_state);
    }
    return true;
}

// Declares the leaf tensors, builds the layer on them, binds the resident tensors and only then
// allocates the remaining ones. On a failure it records the message and returns null, and the
// partly built entry is released with its shared_ptr.
std::shared_ptr<TpEntry> build_entry(const TpArgs& a) {
    const GdnLayerDims d = a.dims();
    const int64_t cc = a.conv_channels, vw = a.value_width, hv = a.Hv;
    auto e = std::make_shared<TpEntry>();
    ggml_context* ctx = init_kept_context(e->g, kContextBytes);
    if (!ctx) {
        vxg::fail("Qwen35GdnLayerTP: ctx init failed.");
        return nullptr;
    }
    e->hidden = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.H, a.N);
    e->input_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.H);
    e->conv_w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.C, cc);
    e->dt_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hv);
    e->A = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hv);
    e->ssm_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.Dk);
    // The cast relies on check(), where weight_matches() has already refused types outside ggml's
    // range.
    e->in_proj = ggml_new_tensor_2d(ctx, ggml_type(a.in_proj.type), a.H, a.P);
    e->conv_state = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.C - 1, cc);
    e->delta_state = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a.Dk, a.Dk, hv);
    e->output = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, vw, a.N);

    // The norm weight has H values and is broadcast over the N columns.
    ggml_tensor* xn = ggml_mul(ctx, ggml_rms_norm(ctx, e->hidden, a.eps), e->input_norm);
    ggml_tensor* p = ggml_mul_mat(ctx, e->in_proj, xn);  // [P, N]: every projection of the shard at once
    // The views keep the column stride of p, so they are not contiguous; the factor 4 holds
    // because ggml_mul_mat yields F32.
    auto rows = [&](int64_t first, int64_t n) { return ggml_view_2d(ctx, p, n, a.N, p->nb[1], size_t(first) * 4); };
    GdnLayerInputs in;
    // The four cuts must follow the packed row order and together cover P. With cc = 12, vw = 4
    // and hv = 1 they start at rows 0, 12, 16 and 17, and P is 18.
    in.qkv = rows(0, cc);
    in.z = rows(cc, vw);
    in.beta = rows(cc + vw, hv);
    in.alpha = rows(cc + vw + hv, hv);
    in.conv_w = e->conv_w, in.dt_bias = e->dt_bias, in.A = e->A, in.ssm_norm = e->ssm_norm;
    in.conv_state = e->conv_state, in.delta_state = e->delta_state;
    GdnLayerResult r;
    if (!build_gdn_layer(ctx, in, d, r)) {
        vxg::fail("Qwen35GdnLayerTP: ggml_gated_delta_net node creation failed.");
        return nullptr;
    }
    e->graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (!e->graph) {
        vxg::fail("Qwen35GdnLayerTP: graph creation failed.");
        return nullptr;
    }
    // Copying the new states over the tensors they were computed from makes each compute advance
    // the recurrence in place, so the next call continues from there.
    ggml_tensor* copies[3] = {ggml_cpy(ctx, r.out, e->output), ggml_cpy(ctx, r.conv_state, e->conv_state),
                              ggml_cpy(ctx, r.delta_state, e->delta_state)};
    for (ggml_tensor* c : copies) {
        ggml_set_output(c);
        // Nodes are appended in array order, so everything the output depends on runs before the
        // copies that overwrite the old states.
        ggml_build_forward_expand(e->graph, c);
    }
    vxg::host_read_barrier();
    if (!bind_residents(*e, a)) {
        vxg::fail("Qwen35GdnLayerTP: resident buffer bind failed at graph build.");
        return nullptr;
    }
    // ggml allocates just the tensors that have no memory yet. The bind therefore has to come
    // first, or the projection and the states would get buffers of their own here.
    e->g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, vxg::active_backend()));
    if (!e->g.buffer) {
        vxg::fail("Qwen35GdnLayerTP: activation buffer alloc failed.");
        return nullptr;
    }
    return e;
}

// The order of the tests matters, since later ones compute with values that earlier ones have
// bounded. Returns 1 when all pass, otherwise the result of fail().
int check(const TpArgs& a) {
    const void* ptrs[] = {a.hidden, a.input_norm, a.in_proj.data, a.conv_w,      a.dt_bias,
                          a.A,      a.ssm_norm,   a.conv_state,   a.delta_state, a.output};
    for (const void* p : ptrs)
        if (!p) return vxg::fail("Qwen35GdnLayerTP: null pointer argument.");
    // C = 1 would leave a convolution state with no columns.
    if (a.H < 1 || a.N < 1 || a.C < 2) return vxg::fail("Qwen35GdnLayerTP: bad N / hidden_size / conv_kernel.");
    // Hk is tested first, so the remainder never divides by zero.
    if (a.Hk < 1 || a.Hv < 1 || a.Hv % a.Hk != 0)
        return vxg::fail("Qwen35GdnLayerTP: V heads must be a multiple of K heads.");
    if (a.Dk != a.Dv) return vxg::fail("Qwen35GdnLayerTP: head_k_dim must equal head_v_dim.");
    // Has to precede the products below: with heads and head widths at 2^31 - 1, 2 * kw + vw would
    // leave the signed 64-bit range.
    if (!gdn_layer_sizes_fit(a.dims()))
        return vxg::fail("Qwen35GdnLayerTP: packed layout dimensions are inconsistent.");
    // For Dk = 4 and one head of each kind, kw = 4, vw = 4 and cc = 12, so P must be 4 + 12 + 2 =
    // 18.
    const int64_t D = a.Dk, kw = D * a.Hk, vw = D * a.Hv, cc = 2 * kw + vw;
    if (D < 1 || a.key_width != kw || a.value_width != vw || a.conv_channels != cc || a.P != vw + cc + 2 * a.Hv)
        return vxg::fail("Qwen35GdnLayerTP: packed layout dimensions are inconsistent.");
    if (!weight_matches(a.in_proj, a.H, a.P))
        return vxg::fail("Qwen35GdnLayerTP: in-projection shard shape does not match the packed layout.");
    return 1;
}

int run(const TpArgs& a) {
    // Runs ahead of check(), hence its own null test; a null projection is then reported by
    // check().
    if (a.in_proj.data && vxg::bonsai_weight_has_transform(a.in_proj.data))
        return vxg::fail("Qwen35GdnLayerTP: Bonsai Hadamard transforms are not supported by this tensor-parallel "
                         "graph.");
    if (!vxg::ensure_backend()) return 0;
    if (!check(a)) return 0;

    TpKey key;
    // The caller's pointers are left out, because they are bound or uploaded on every call. P and
    // the packed widths are left out too, as check() has shown that they follow from the keyed
    // values.
    key.f = {vxg::active_rank_index(), a.N, a.H, a.Dk, a.Dv, a.Hk, a.Hv, a.C, a.in_proj.type};
    key.eps = a.eps;
    std::shared_ptr<TpEntry> e = tp_table().find(key);
    if (!e) {
        e = build_entry(a);
        if (!e) return 0;
        // The predicate picks entries of this rank with another N. If rank 0 goes from N = 1 to N
        // = 64, its N = 1 graph matches, while rank 1's does not. The call goes on with the entry
        // that insert() returns.
        e = tp_table().insert(key, e, [&](const TpKey& k) { return rank_of(k) == rank_of(key) && n_of(k) != n_of(key); });
        static std::once_flag once;
        register_exit_once(once, tp_exit_cleanup);
    }

    // The lock is declared after e, so the mutex is released before this call's reference can
    // destroy the entry.
    std::lock_guard<std::mutex> lock(e->mutex);
    vxg::host_read_barrier();
    // Repeats the bind for an entry just built; for a cached one this is what points the graph at
    // the buffers of the current call.
    if (!bind_residents(*e, a)) return vxg::fail("Qwen35GdnLayerTP: per-call resident buffer bind failed.");
    const std::pair<ggml_tensor*, const float*> inputs[] = {{e->hidden, a.hidden}, {e->input_norm, a.input_norm},
                                                            {e->conv_w, a.conv_w}, {e->dt_bias, a.dt_bias},
                                                            {e->A, a.A},           {e->ssm_norm, a.ssm_norm}};
    // The small weights are uploaded each time along with the hidden rows, so changed values or
    // pointers take effect without a rebuild. The length comes from the tensor, so the host array
    // must hold that many bytes.
    for (const auto& [t, host] : inputs)
        if (!vxg::upload_to_tensor(t, host, ggml_nbytes(t)))
            return vxg::fail("Qwen35GdnLayerTP: input upload refused.");
    ggml_backend_t backend = vxg::active_backend();
    if (vxg::graph_compute_checked(backend, e->graph) != GGML_STATUS_SUCCESS)
        return vxg::fail("Qwen35GdnLayerTP: graph compute failed.");
    vxg::synchronize_checked(backend);
    // Just the output is copied to the host here; the advanced states are not.
    ggml_backend_tensor_get(e->output, a.output, 0, ggml_nbytes(e->output));
    return vxg::succeed();
}

}  // namespace

// A negative rank or n matches everything, so (0, 64) counts one rank's graphs of one chunk length
// and (-1, -1) the whole table.
size_t gdn_tp_graph_count(int rank, int n) {
    return tp_table().count_if(
        [&](const TpKey& k) { return (rank < 0 || rank_of(k) == rank) && (n < 0 || n_of(k) == n); });
}

}  // namespace vxg_q35gdn

extern "C" {

int VXGgml_Qwen35GdnLayerTP(const float* hidden, int H, int N, const float* input_norm, const void* in_proj,
                            int in_proj_type, int64_t in_proj_ne0, int64_t in_proj_ne1, uint64_t in_proj_bytes,
                            const float* conv_w, const float* dt_bias, const float* A, const float* ssm_norm,
                            float* conv_state, float* delta_state, float* output, int P, int conv_channels,
                            int key_width, int value_width, int Hk, int Hv, int Dk, int Dv, int C, float eps) {
    using namespace vxg_q35gdn;
    // Initialised by position: the order must match the members of TpArgs, and two swapped ints of
    // the same type would still compile.
    const TpArgs a{hidden,  H,        N,        input_norm, {in_proj, in_proj_type, in_proj_ne0, in_proj_ne1, in_proj_bytes},
                   conv_w,  dt_bias,  A,        ssm_norm,   conv_state,  delta_state, output,
                   P,       conv_channels, key_width, value_width, Hk, Hv, Dk, Dv, C, eps};
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "Qwen35GdnLayerTP."}, 0,
                              [&] { return run(a); });
}

void VXGgml_Qwen35GdnDropTpGraphs(void) {
    // Calls in progress hold their own reference and finish on the entry they found; the next call
    // builds a new graph.
    vxg::guarded_void_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "Qwen35GdnDropTpGraphs."},
                            [] { vxg_q35gdn::tp_table().clear(); });
}

}  // extern "C"
