// The chunked gated delta rule on caller views: one kept graph per shape, layout and gate,
// the data uploaded on every call and the output and state brought back.
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ggml-backend.h"
#include "graphops/qwen35_gdn.h"
#include "runners/qwen35/qwen35_gdn_chunked_graph.h"
#include "runners/qwen35/qwen35_gdn_resident.h"
#include "runners/qwen35/qwen35_gdn_table.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/held_graph_resources.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/tensor_binding.h"
#include "runtime/memory/tensor_desc.h"
#include "runtime/memory/tensor_upload.h"

namespace vxg_q35gdn {

namespace {

constexpr const char* kLabel = "GatedDeltaNetChunked";
// The slot order matters wherever an index is written out: 4 and 5 are the two-dimensional alpha
// and beta, 6 is the state, which is both read and written, and 7 is the output.
constexpr int kViews = 8;

// The views' strides and spans are part of the key: uploads and downloads move the
// build's spans, and the graph's views carry the build's strides.
using ChunkedKey = IntsEpsKey<int64_t, 6 + kViews * 4>;
using ChunkedKeyHash = IntsEpsKeyHash<ChunkedKey>;

// One built graph with its own tensors, shared by all calls with the same key. The mutex guards
// the tensors' contents, because a second call would overwrite inputs the first is still computing
// on.
struct ChunkedEntry {
    vxg::GraphResources g;
    ggml_cgraph* graph = nullptr;
    std::array<vxg::StridedBinding, kViews> views{};  // q, k, v, z, alpha, beta, state, gated_out
    ggml_tensor* norm_w = nullptr;
    bool upload_out = false;  // gated_out has gaps: they keep the caller's bytes
    std::mutex mutex;
};

using ChunkedTable = SharedEntryTable<ChunkedKey, ChunkedEntry, ChunkedKeyHash>;

ChunkedTable& chunked_table() {
    static ChunkedTable* t = new ChunkedTable;  // outlives the exit handler
    return *t;
}

void chunked_exit_cleanup() { chunked_table().clear(); }

struct ChunkedViews {
    std::array<const vxg::TensorView3DDesc*, 6> d3;  // q, k, v, z, state, gated_out
    const vxg::TensorView2DDesc* alpha;
    const vxg::TensorView2DDesc* beta;
};

// Fills all 38 integers: 6 for the shape and gate, then 4 for each of the 8 views. Data pointers
// stay out, so calls on different buffers of one layout reuse a graph. Any gate other than 1 is
// stored as 0, matching the gate == 1 test that picks the graph's form.
ChunkedKey make_key(const ChunkedViews& v, int C, float eps, int gate) {
    ChunkedKey key;
    const vxg::TensorView3DDesc& q = *v.d3[0];
    auto* f = key.f.data();
    *f++ = q.dim0, *f++ = q.dim1, *f++ = q.dim2, *f++ = C, *f++ = gate == 1 ? 1 : 0, *f++ = 0;
    for (const vxg::TensorView3DDesc* d : v.d3) *f++ = d->stride0, *f++ = d->stride1, *f++ = d->stride2, *f++ = d->raw_bytes;
    for (const vxg::TensorView2DDesc* d : {v.alpha, v.beta})
        *f++ = d->row_stride, *f++ = d->col_stride, *f++ = 0, *f++ = d->raw_bytes;
    key.eps = eps;
    return key;
}

// Returns null with the last error set on failure; the half-built entry is then released with its
// shared pointer. Expects validated views and a power-of-two C.
std::shared_ptr<ChunkedEntry> build_entry(const ChunkedViews& v, int C, float eps, bool sigmoid_gate) {
    const vxg::TensorView3DDesc& q = *v.d3[0];
    const int64_t T = q.dim0, H = q.dim1, D = q.dim2;
    int log2c = 0;
    while ((1 << log2c) < C) ++log2c;
    // The number of chunks, rounded up so that a partial last chunk counts: T = 130 with C = 64
    // gives (130 + 63) >> 6 = 3.
    const int64_t nc = (T + C - 1) >> log2c;
    const size_t nodes = gdn_chunked_graph_nodes(nc);
    // Room for the context's tensor records, growing with the chunks. Up to 533 chunks the fixed
    // 4096000 bytes are the larger amount; at 534 the product, 534 * 20 * 384 = 4101120, takes
    // over.
    const size_t mem = (nc * 20 < 10668 ? size_t(4096000) : size_t(nc) * 20 * 384) + 98304 +
                       ggml_graph_overhead_custom(nodes, false);

    auto e = std::make_shared<ChunkedEntry>();
    ggml_context* ctx = init_kept_context(e->g, mem);
    if (!ctx) {
        vxg::fail("GatedDeltaNetChunked: cached context init failed.");
        return nullptr;
    }
    // q, k, v, z, state, gated_out, then alpha, beta in the entry's order.
    const int order3[6] = {0, 1, 2, 3, 6, 7};
    // The descriptors list state and gated_out at 4 and 5, but the entry keeps them at 6 and 7,
    // which leaves 4 and 5 free for alpha and beta.
    for (int i = 0; i < 6; ++i) e->views[size_t(order3[i])] = vxg::create_strided_binding(ctx, *v.d3[size_t(i)]);
    e->views[4] = vxg::create_strided_binding(ctx, *v.alpha);
    e->views[5] = vxg::create_strided_binding(ctx, *v.beta);
    for (const vxg::StridedBinding& b : e->views)
        if (!b.binding.view) {
            vxg::fail("GatedDeltaNetChunked: cached context init failed.");
            return nullptr;
        }
    e->norm_w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);

    // The graph copies every view before its first operator, so any order of strides reads.
    GdnChunkedInputs in;
    in.q = e->views[0].binding.view, in.k = e->views[1].binding.view, in.v = e->views[2].binding.view;
    in.z = e->views[3].binding.view, in.alpha = e->views[4].binding.view, in.beta = e->views[5].binding.view;
    in.norm_w = e->norm_w;
    // The new state is written back into this same view, so the operators work from a packed copy
    // of the old one.
    in.state = ggml_cont(ctx, e->views[6].binding.view);
    const GdnChunkedResult r = build_gdn_chunked(ctx, in, T, H, D, C, eps, sigmoid_gate);
    e->graph = ggml_new_graph_custom(ctx, nodes, false);
    ggml_tensor* out = vxg::copy_into_strided(ctx, r.out, e->views[7]);
    ggml_tensor* st = vxg::copy_into_strided(ctx, r.state, e->views[6]);
    ggml_set_output(out);
    ggml_set_output(st);
    // No other node uses the two write-back copies, so each must be added to the graph explicitly
    // or its result would never reach the view.
    ggml_build_forward_expand(e->graph, out);
    ggml_build_forward_expand(e->graph, st);

    // Allocates every tensor of the context at once, intermediates included, so a replay needs no
    // further allocation. It has to follow the graph's construction: a tensor created later would
    // have no memory.
    e->g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, vxg::active_backend()));
    if (!e->g.buffer) {
        vxg::fail("GatedDeltaNetChunked: buffer alloc failed.");
        return nullptr;
    }
    // Compares the span with the packed size. A 2 x 2 x 4 float output packs into 64 bytes; with
    // 48 bytes between tokens it spans 48 + 32 = 80, so it has gaps.
    e->upload_out = v.d3[5]->raw_bytes > vxg::logical_bytes(*v.d3[5]);
    return e;
}

// The views as far as their elements reach: a caller's longer buffer is neither bound
// nor copied past them.
struct Spans {
    // Owns copies of the descriptors, and views() returns pointers into them, so the object must
    // outlive whatever views() returned.
    std::array<vxg::TensorView3DDesc, 6> d3;
    vxg::TensorView2DDesc alpha, beta;
    ChunkedViews views() const { return {{&d3[0], &d3[1], &d3[2], &d3[3], &d3[4], &d3[5]}, &alpha, &beta}; }
};

// Trimming also keeps the key stable: two callers whose buffers differ only in unused bytes at the
// end get the same graph.
Spans spans_of(const ChunkedViews& v) {
    Spans s;
    for (size_t i = 0; i < s.d3.size(); ++i) {
        s.d3[i] = *v.d3[i];
        s.d3[i].raw_bytes = vxg::required_raw_bytes(s.d3[i]);
    }
    s.alpha = *v.alpha;
    s.alpha.raw_bytes = vxg::required_raw_bytes(s.alpha);
    s.beta = *v.beta;
    s.beta.raw_bytes = vxg::required_raw_bytes(s.beta);
    return s;
}

// Validated views trimmed to their spans: the kept graph of their shape, run on their data.
int run_spans(const Spans& spans, float eps, const float* norm_w, int C, int gate) {
    const ChunkedViews v = spans.views();
    const ChunkedKey key = make_key(v, C, eps, gate);
    std::shared_ptr<ChunkedEntry> e = chunked_table().find(key);
    if (!e) {
        e = build_entry(v, C, eps, gate == 1);
        if (!e) return 0;
        // The pointer returned by the table replaces the local one, so the lock and the run below
        // use the entry the table hands back.
        e = chunked_table().insert(key, e);
        static std::once_flag once;
        register_exit_once(once, chunked_exit_cleanup);
    }

    // Held from the first upload to the last download, so no other call on this entry can replace
    // the inputs or results in between.
    std::lock_guard<std::mutex> lock(e->mutex);
    vxg::host_read_barrier();
    // Listed in the entry's slot order, not the descriptors' order; a swap here would upload one
    // view's data into another's tensor.
    const void* hosts[kViews] = {v.d3[0]->data, v.d3[1]->data, v.d3[2]->data, v.d3[3]->data,
                                 v.alpha->data, v.beta->data,  v.d3[4]->data, v.d3[5]->data};
    for (int i = 0; i < kViews; ++i) {
        // A packed output is overwritten in full, so its old bytes are not needed. One with gaps
        // is uploaded because the download below returns the whole span, gaps included. The state
        // is uploaded in either case, being an input.
        if (i == 7 && !e->upload_out) continue;
        const vxg::TensorBinding& b = e->views[size_t(i)].binding;
        if (!vxg::upload_binding(b, hosts[i], size_t(b.bytes)))
            return vxg::fail("GatedDeltaNetChunked: input upload refused.");
    }
    if (!vxg::upload_to_tensor(e->norm_w, norm_w, ggml_nbytes(e->norm_w)))
        return vxg::fail("GatedDeltaNetChunked: input upload refused.");
    ggml_backend_t backend = vxg::active_backend();
    if (vxg::graph_compute_checked(backend, e->graph) != GGML_STATUS_SUCCESS)
        return vxg::fail("GatedDeltaNetChunked: graph compute failed.");
    // The results may be read only once the backend has finished its work.
    vxg::synchronize_checked(backend);
    const vxg::TensorBinding &out = e->views[7].binding, &state = e->views[6].binding;
    // Both downloads come after the last failure return, so a refused upload or failed compute
    // leaves the caller's output and state as they were.
    ggml_backend_tensor_get(out.base, v.d3[5]->data, 0, size_t(out.bytes));
    ggml_backend_tensor_get(state.base, v.d3[4]->data, 0, size_t(state.bytes));
    return vxg::succeed();
}

// The overloads let the generic check in run ask either kind of descriptor for its leading
// dimension. For the state that is the head count, not a number of tokens.
int64_t token_count(const vxg::TensorView3DDesc& d) { return d.dim0; }
int64_t token_count(const vxg::TensorView2DDesc& d) { return d.rows; }

// A power of two has a single bit set: 64 & 63 is 0, while 48 & 47 is 32. The first test rejects
// zero and negative sizes.
bool is_pow2(int c) { return c >= 1 && (c & (c - 1)) == 0; }

// Checks everything before any view data is read, and returns 0 with the last error set at the
// first mismatch. The chunk size must be checked here because the build derives its chunk count by
// shifting.
int run(const ChunkedViews& v, float eps, const float* norm_w, int C, int gate) {
    if (!vxg::ensure_backend()) return 0;
    // Null records are refused like the runtime's other record failures, before any read.
    // A span of no tokens reads nothing: its token-major views need no memory behind them.
    auto valid = [](const auto* d, const char* name) {
        if (!d) return vxg::fail(std::string("GatedDeltaNetChunked: null ") + name + " view.") != 0;
        if (token_count(*d) == 0) return true;
        if (!vxg::validate_desc(*d, name)) return false;
        // Views bind with the caller's strides in any order, but two elements may not meet.
        if (!vxg::stride_order(*d).apart)
            return vxg::fail(std::string("GatedDeltaNetChunked: the ") + name +
                             " view's strides overlap or interleave its elements.") != 0;
        return true;
    };
    if (!valid(v.d3[0], "q") || !valid(v.d3[1], "k") || !valid(v.d3[2], "v") || !valid(v.d3[3], "z") ||
        !valid(v.alpha, "alpha") || !valid(v.beta, "beta") || !valid(v.d3[4], "state") ||
        !valid(v.d3[5], "gated_out"))
        return 0;
    if (!norm_w) return vxg::fail("GatedDeltaNetChunked: ssm_norm_w must be non-null.");
    const vxg::TensorView3DDesc& q = *v.d3[0];
    // Index 4, the state, is left out: its shape is [H, D, D] and is checked separately below.
    for (int i : {1, 2, 3, 5}) {
        const vxg::TensorView3DDesc& d = *v.d3[size_t(i)];
        if (d.dim0 != q.dim0 || d.dim1 != q.dim1 || d.dim2 != q.dim2)
            return vxg::fail("GatedDeltaNetChunked: Q/K/V/Z/output shape mismatch.");
    }
    for (const vxg::TensorView2DDesc* d : {v.alpha, v.beta})
        if (d->rows != q.dim0 || d->cols != q.dim1) return vxg::fail("GatedDeltaNetChunked: alpha/beta shape mismatch.");
    const vxg::TensorView3DDesc& s = *v.d3[4];
    if (s.dim0 != q.dim1 || s.dim1 != q.dim2 || s.dim2 != q.dim2)
        return vxg::fail("GatedDeltaNetChunked: state must be [H, D, D] (chunked path requires headKDim == headVDim).");
    if (!is_pow2(C)) return vxg::fail("GatedDeltaNetChunked: chunk_size must be a positive power of two.");
    // Tested last, so an empty span with mismatched shapes or a bad chunk size is still refused. A
    // valid one succeeds and leaves output and state untouched.
    if (q.dim0 < 1) return vxg::succeed();
    return run_spans(spans_of(v), eps, norm_w, C, gate);
}

}  // namespace

}  // namespace vxg_q35gdn

// The two unnamed pointers are accepted but not read. The views are regrouped by rank here, with
// state and gated_out following q, k, v and z.
extern "C" int VXGgml_GatedDeltaNetChunkedF32(const VXGgmlTensorView3DDesc* q, const VXGgmlTensorView3DDesc* k,
                                              const VXGgmlTensorView3DDesc* v, const VXGgmlTensorView3DDesc* z,
                                              const VXGgmlTensorView2DDesc* alpha, const VXGgmlTensorView2DDesc* beta,
                                              const VXGgmlTensorView3DDesc* state,
                                              const VXGgmlTensorView3DDesc* gated_out, float eps, const void*,
                                              const void*, const float* ssm_norm_w, int chunk_size, int gate) {
    using namespace vxg_q35gdn;
    const ChunkedViews views{{q, k, v, z, state, gated_out}, alpha, beta};
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "GatedDeltaNetChunked."}, 0,
                              [&] { return run(views, eps, ssm_norm_w, chunk_size, gate); });
}
