/*
 * Turns the host weight records of an entry into ggml tensors and runs one graph over them. The
 * loaders create tensors in the context of call_ and pass their host memory to bind(), which
 * either places a tensor at once or leaves it queued for upload; input() and output() also note
 * tensor and host pointer in inputs_ and outputs_. prepare() builds graph_ from outputs_,
 * allocates it and copies the queued weights; compute() then fills the inputs, runs graph_ and
 * reads the results back. So init() comes first, and outputs are registered before prepare().
 */
#include "media/minimax_h3/h3_call.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/span_math.h"
#include "runtime/memory/weight_types.h"

namespace vxg_h3 {

namespace {

// Whether the graph of outs has at most size nodes and size leafs as ggml counts them (it
// asserts past that); walked without recursion, as chains may be long.
bool graph_holds(const std::vector<ggml_tensor*>& outs, size_t size) {
    std::unordered_set<const ggml_tensor*> seen;
    std::vector<const ggml_tensor*> stack(outs.begin(), outs.end());
    size_t nodes = 0, leafs = 0;
    while (!stack.empty()) {
        const ggml_tensor* t = stack.back();
        stack.pop_back();
        // A tensor reached over several paths counts once, which also keeps the walk linear in the
        // size of the graph.
        if (!seen.insert(t).second) continue;
        // A parameter has no operator either, yet ggml lists it among the nodes.
        const bool leaf = t->op == GGML_OP_NONE && !(t->flags & GGML_TENSOR_FLAG_PARAM);
        // The two counters are held against size separately: with size 4096, 4096 nodes plus 4096
        // leafs pass, and one more of either kind fails.
        if (++(leaf ? leafs : nodes) > size) return false;
        for (const ggml_tensor* s : t->src)
            if (s) stack.push_back(s);
    }
    return true;
}

}  // namespace

// The checks build on each other: the type is known to be usable before a row is measured in it,
// and the row size is known before it is multiplied by the row count.
std::string linear_problem(const VXGH3Lin& lin, int64_t in, int64_t out, const std::string& what) {
    if (!lin.weight) return what + " weight is missing.";
    if (!vxg::weight_type_for_product(lin.type))
        return what + " weight type " + std::to_string(lin.type) + " is not one ggml multiplies.";
    if (lin.in != in || lin.out != out)
        return what + " is " + std::to_string(lin.in) + " -> " + std::to_string(lin.out) + ", expected " +
               std::to_string(in) + " -> " + std::to_string(out) + ".";
    // Bytes of one row, 0 when the values do not fill whole blocks: Q8_0 packs 32 values to a
    // block, so 64 values make 2 blocks and 48 are refused.
    const int64_t row = vxg::checked_row_size(lin.type, lin.in);
    if (row == 0)
        return what + " rows of " + std::to_string(lin.in) + " values are not whole blocks of type " +
               std::to_string(lin.type) + ".";
    // ggml counts a tensor's values and bytes in int64 (a block may hold more values than bytes).
    int64_t n = 0;
    // n is scratch; only the success of the two products counts, first for the values, then for
    // the bytes.
    if (!vxg::checked_product({lin.in, lin.out}, n) || !vxg::checked_product({row, lin.out}, n))
        return what + " of " + std::to_string(lin.in) + " x " + std::to_string(lin.out) + " values is too large.";
    return {};
}

// The 4 is the byte size of an F32 value. The first activation that does not fit decides the
// message, which leaves out planes when it is 1.
std::string activations_problem(std::initializer_list<Activation> list) {
    for (const Activation& a : list)
        if (!vxg::tensor_extents_fit({a.width, a.rows, a.planes}, 4))
            return std::string(a.what) + " of " + std::to_string(a.width) + " x " + std::to_string(a.rows) +
                   (a.planes != 1 ? " x " + std::to_string(a.planes) : std::string()) + " values is too large.";
    return {};
}

std::string linears_problem(const std::vector<LinearShape>& list) {
    for (const LinearShape& l : list) {
        // Stops at the first bad layer, so the order of the list decides which message the caller
        // sees.
        std::string p = linear_problem(l.lin, l.in, l.out, l.what);
        if (!p.empty()) return p;
    }
    return {};
}

bool H3Call::init() {
    if (call_.init(kContextBytes)) return true;
    fail(": ctx alloc failed.");
    return false;
}

int H3Call::fail(const std::string& suffix) const { return vxg::fail(name_ + suffix); }

void H3Call::bind(ggml_tensor* tensor, const void* host, size_t bytes) {
    if (!tensor || !host) return;
    // On return the tensor either has a buffer or sits in the upload list, where host is not read
    // until upload_bound(); host must therefore stay valid past this call.
    vxg::bind_host_tensor(call_.bc, tensor, host, bytes, true, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Left for the graph allocator to place; its bytes come from the upload list.
    if (!tensor->buffer) ggml_set_input(tensor);
}

ggml_tensor* H3Call::vector(const float* host, int64_t n) {
    // A missing optional weight travels on as a null tensor, which users such as apply() test for.
    if (!host) return nullptr;
    ggml_tensor* t = ggml_new_tensor_1d(ctx(), GGML_TYPE_F32, n);
    bind(t, host, size_t(n) * sizeof(float));
    return t;
}

ggml_tensor* H3Call::bound(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, const void* host) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx(), type, ne0, ne1, ne2, ne3);
    // ggml_nbytes counts whole blocks, so it is right for quantized types too: a Q8_0 row of 64
    // values takes 68 bytes, not 64.
    bind(t, host, ggml_nbytes(t));
    return t;
}

Linear H3Call::linear(const VXGH3Lin& lin) {
    if (!lin.weight) return {};
    // The input width is ne0 and the output width ne1; the bias therefore has one value per
    // output.
    return {bound(ggml_type(lin.type), lin.in, lin.out, 1, 1, lin.weight), vector(lin.bias, lin.out)};
}

Conv2d H3Call::conv(const VXGH3Conv& c) {
    if (!c.weight) return {};
    return {bound(ggml_type(c.type), c.kw, c.kh, c.in_channels, c.out_channels, c.weight),
            vector(c.bias, c.out_channels)};
}

Conv1d H3Call::conv1d(const VXGH3Conv1d& c) {
    if (!c.weight) return {};
    // The bias length comes from its own field, since the record does not say which of dim1 and
    // dim2 counts the outputs.
    return {bound(ggml_type(c.type), c.k, c.dim1, c.dim2, 1, c.weight), vector(c.bias, c.bias_len), c.stride,
            c.padding, c.dilation};
}

// A ggml tensor has four dimensions, and width, height and the two channel counts use them up, so
// the temporal axis becomes a list of kt separate kernels. An absent layer returns with an empty
// list and kt 0.
Conv3d H3Call::conv3d(const VXGH3Conv3d& c) {
    Conv3d out;
    if (!c.weight) return out;
    const auto* base = static_cast<const char*>(c.weight);
    for (int64_t i = 0; i < c.kt; ++i) {
        ggml_tensor* k = ggml_new_tensor_4d(ctx(), ggml_type(c.type), c.kw, c.kh, c.in_channels, c.out_channels);
        // Kernel i starts i whole kernels into the weight: F32 kernels of 3 x 3 x 4 x 8 values
        // take 1152 bytes, so kernel 2 starts at byte 2304.
        bind(k, base + size_t(i) * ggml_nbytes(k), ggml_nbytes(k));
        out.kernels.push_back(k);
    }
    out.bias = vector(c.bias, c.out_channels);
    out.kt = c.kt, out.in_channels = c.in_channels, out.out_channels = c.out_channels;
    return out;
}

Snake H3Call::snake(const VXGH3Snake1d& s) { return {vector(s.alpha, s.channels), vector(s.beta, s.channels)}; }

ggml_tensor* H3Call::apply(const Linear& lin, ggml_tensor* x, bool prescale) {
    ggml_tensor* y = h3_mm(ctx(), lin.weight, x, prescale ? 1 : 0);
    // Only the bias is optional here, so the caller has to know that the weight is set. The bias
    // is broadcast over the rows of y.
    return lin.bias ? ggml_add(ctx(), y, lin.bias) : y;
}

// scale and shift, where set, must each hold as many floats as x is wide (ne0); they are bound as
// weights and broadcast over the rows.
ggml_tensor* H3Call::layer_norm(ggml_tensor* x, const float* scale, const float* shift, float eps) {
    const int64_t n = x->ne[0];
    x = ggml_norm(ctx(), x, eps);
    if (scale) x = ggml_mul(ctx(), x, vector(scale, n));
    if (shift) x = ggml_add(ctx(), x, vector(shift, n));
    return x;
}

ggml_tensor* H3Call::input(const float* host, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* t = call_.input(GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    // Only the pointer is kept. compute() reads the host memory, which must live until then and
    // may still change before it.
    inputs_.push_back({t, host, ggml_nbytes(t)});
    return t;
}

// The copy gives a dense F32 result even when result is a view or of another type, so its bytes
// can go straight to host, which needs room for every element of result.
void H3Call::output(ggml_tensor* result, float* host) {
    ggml_tensor* out = ggml_new_tensor(ctx(), GGML_TYPE_F32, GGML_MAX_DIMS, result->ne);
    ggml_tensor* copy = ggml_cpy(ctx(), result, out);
    // ggml_cpy returns a view of out, so both are marked as outputs to keep the allocator from
    // reusing the memory before it is read back.
    ggml_set_output(out);
    ggml_set_output(copy);
    outputs_.push_back({copy, host});
}

// Meant to be asked before the graph is built: the budget has to cover the tensors still to be
// created, views included, as each takes a header in the context.
bool H3Call::fits(size_t node_budget) const {
    // ggml keeps a graph's size in an int.
    if (node_budget > size_t(std::numeric_limits<int32_t>::max())) return false;
    ggml_context* c = ctx();
    const size_t need = node_budget * ggml_tensor_overhead() + ggml_graph_overhead_custom(node_budget, false);
    return need <= ggml_get_mem_size(c) - ggml_used_mem(c);
}

int H3Call::prepare(size_t node_budget, bool own_buffer) {
    ggml_context* c = ctx();
    // A graph that does not fit the context would end in a ggml assertion.
    if (node_budget > size_t(std::numeric_limits<int32_t>::max()) ||
        ggml_graph_overhead_custom(node_budget, false) > ggml_get_mem_size(c) - ggml_used_mem(c))
        return fail(": graph alloc failed.");
    // The real graph is counted before ggml builds it, because ggml_build_forward_expand asserts
    // when the graph is full.
    std::vector<ggml_tensor*> outs;
    for (const auto& o : outputs_) outs.push_back(o.first);
    if (!graph_holds(outs, node_budget)) return fail(": graph alloc failed.");
    graph_ = ggml_new_graph_custom(c, node_budget, false);
    if (!graph_) return fail(": graph alloc failed.");
    // Only what an output depends on enters the graph; other tensors of the context stay out of
    // it.
    for (ggml_tensor* o : outs) ggml_build_forward_expand(graph_, o);

    // Checked before allocation, so a refused operator costs no buffer and no upload.
    for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
        ggml_tensor* node = ggml_graph_node(graph_, i);
        if (vxg::backend_supports_op(node)) continue;
        if (name_refused_op_) return fail(std::string(": op unsupported by backend: ") + ggml_op_name(node->op));
        return fail(": op unsupported by backend.");
    }
    if (!(own_buffer ? call_.allocate_own() : call_.allocate_reusing(graph_, true)))
        return fail(": buffer alloc failed.");

    // Has to follow the allocation, which gives the queued weights their buffers. The inputs are
    // left to compute().
    if (!upload_bound()) return fail(": buffer alloc failed.");
    return 1;
}

bool H3Call::upload_bound() {
    vxg::host_read_barrier();
    // Bound memory that the graph does not reach was given no place.
    auto& uploads = call_.bc.uploads;
    // The entries are dropped for good, so afterwards the list holds just the weights placed for
    // this graph.
    uploads.erase(std::remove_if(uploads.begin(), uploads.end(),
                                 [](const vxg::HostUpload& u) { return !u.tensor->buffer; }),
                  uploads.end());
    return vxg::perform_host_uploads(call_.bc);
}

int H3Call::probe(ggml_tensor* at, size_t node_budget, std::vector<float>& values, const char* alloc_failure,
                  const char* compute_failure) {
    ggml_context* c = ctx();
    // at is already built, but the copy, its target and the graph object still have to go into the
    // context.
    if (!fits(node_budget)) return fail(": ctx alloc failed.");
    ggml_tensor* copy = ggml_cpy(c, at, ggml_new_tensor(c, GGML_TYPE_F32, GGML_MAX_DIMS, at->ne));
    ggml_set_output(copy);
    if (!graph_holds({copy}, node_budget)) return fail(alloc_failure);
    graph_ = ggml_new_graph_custom(c, node_budget, false);
    ggml_build_forward_expand(graph_, copy);
    if (!call_.allocate_reusing(graph_, true) || !upload_bound()) return fail(alloc_failure);
    // An input that at does not depend on has no buffer and is skipped; one without host memory is
    // left unfilled.
    for (const vxg::HostUpload& in : inputs_)
        if (in.tensor->buffer && in.host) ggml_backend_tensor_set(in.tensor, in.host, 0, in.bytes);
    if (!call_.compute(graph_, (std::string(name_) + compute_failure).c_str())) return 0;
    vxg::synchronize_checked(backend());
    values.resize(size_t(ggml_nelements(copy)));
    ggml_backend_tensor_get(copy, values.data(), 0, ggml_nbytes(copy));
    return 1;
}

// The inputs are written on every call but the weights are not, so a repeated compute() relies on
// the weights that prepare() left in place. When the compute fails, the host outputs stay
// untouched.
int H3Call::compute() {
    for (const vxg::HostUpload& in : inputs_)
        if (in.tensor->buffer) ggml_backend_tensor_set(in.tensor, in.host, 0, in.bytes);
    if (!call_.compute(graph_, (std::string(name_) + ": graph compute failed.").c_str())) return 0;
    vxg::synchronize_checked(backend());
    for (const auto& o : outputs_) ggml_backend_tensor_get(o.first, o.second, 0, ggml_nbytes(o.first));
    return vxg::succeed();
}

}  // namespace vxg_h3
