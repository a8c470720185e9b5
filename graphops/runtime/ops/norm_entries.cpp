// Layer and RMS normalisation with a learned scale and bias, and their gradients.
#include <algorithm>
#include <functional>

#include "graphops/norm_rope.h"
#include "runtime/core/backend.h"
#include "runtime/ops/op_codes.h"
#include "runtime/ops/op_entry_common.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {

// Upper bound on the rows one norm node handles once a source is split. 70000 rows become chunks
// of 32768, 32768 and 4464.
constexpr int64_t kChunkRows = 32768;

bool single_row(const TensorView4DDesc& d) { return d.ne1 == 1 && d.ne2 == 1 && d.ne3 == 1; }

// norm(source) * weight (+ bias), copied into destination and expanded into graph.
using NormNodeBuilder = std::function<bool(ggml_tensor* source, ggml_tensor* destination)>;

// The lambda copies the pointers, not what they point to, so ctx, graph, weight and bias must stay
// alive for as long as the builder is called. Each call adds one separate norm chain to the same
// graph, which lets norm() use it once for a whole source or once per chunk. False means the last
// error holds the reason.
NormNodeBuilder make_norm_node_builder(ggml_context* ctx, NormOpCode code, float eps, ggml_tensor* weight,
                                       bool has_bias, ggml_tensor* bias, ggml_cgraph* graph) {
    return [=](ggml_tensor* source, ggml_tensor* destination) {
        // A message left from earlier would defeat the empty check below and be reported as the
        // cause of this failure.
        clear_last_error();
        ggml_tensor* n = make_norm_tensor(ctx, code, source, eps);
        if (!n) {
            // An unknown code has already stored its own sentence in make_norm_tensor, while a
            // null from ggml stores none. Only the second case needs this general text.
            if (g_last_error.empty()) set_last_error("Failed to create ggml norm node.");
            return false;
        }
        auto step = [](ggml_tensor* t, const char* message) {
            if (!t) set_last_error(message);
            return t;
        };
        if (!(n = step(ggml_mul(ctx, n, weight), "Failed to create ggml norm scale node."))) return false;
        if (has_bias && !(n = step(ggml_add(ctx, n, bias), "Failed to create ggml norm bias node."))) return false;
        ggml_tensor* out = step(ggml_cpy(ctx, n, destination), "Failed to create ggml norm output copy node.");
        if (!out) return false;
        ggml_set_output(out);
        // No later node reads the copy, so it must be expanded here to be computed at all.
        ggml_build_forward_expand(graph, out);
        return true;
    };
}

int norm(int32_t code, const TensorView4DDesc* result, const TensorView4DDesc* src, const TensorView4DDesc* gamma,
         const TensorView4DDesc* beta, bool has_beta, float eps) {
    GenericCall call;
    if (!call.begin()) return 0;
    // beta is looked at only when has_beta is set, so without it the caller may pass null.
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(src, "src") || !validate_desc_ptr(gamma, "gamma") ||
        (has_beta && !validate_desc_ptr(beta, "beta")))
        return 0;
    if (!same_shape(*result, *src)) return fail("Result tensor shape does not match source tensor shape for ggml norm op.");
    if (!can_repeat(*gamma, *result) || (has_beta && !can_repeat(*beta, *src)))
        return fail("gamma/beta tensor shape cannot be broadcast to source tensor for ggml norm op.");
    if (!all_standard({result, src, gamma}) || (has_beta && !can_map_standard_view(*beta)))
        return fail("Tensor layout is not supported by the ggml norm Metal path.");

    // Chunks slice the rows, so a per-row gamma or beta cannot follow them.
    const bool chunked = src->ne1 > kChunkRows && src->ne2 == 1 && src->ne3 == 1 && single_row(*gamma) &&
                         (!has_beta || single_row(*beta));
    // Division rounded up: 70000 rows give (70000 + 32767) / 32768 = 3.
    const int64_t chunks = chunked ? (src->ne1 + kChunkRows - 1) / kChunkRows : 1;
    // A chunk adds at most six tensors: two views, norm, scale, bias and copy. Eight per chunk
    // leaves room, and the 16 cover the shared inputs. Three chunks ask for 40, so ggml's default
    // size wins there.
    const size_t nodes = size_t(std::max<int64_t>(GGML_DEFAULT_GRAPH_SIZE, chunks * 8 + 16));
    call.make_context((3u << 20) + ggml_graph_overhead_custom(nodes, false) + size_t(chunks) * 8 * ggml_tensor_overhead(),
                      "Failed to create ggml context.");
    BoundOperand r, s, g, b;
    if (has_beta) call.bind_group(true, member(*result, r), member(*src, s), member(*gamma, g), member(*beta, b));
    else call.bind_group(true, member(*result, r), member(*src, s), member(*gamma, g));
    if (!all_bound({&r, &s, &g})) entry_failure("Failed to allocate ggml tensors.");
    // b stays unbound without a beta, so it cannot join the common check above.
    if (has_beta && !b) entry_failure("Failed to allocate ggml beta tensor.");
    ggml_context* ctx = call.ctx();
    const char* cont_message = "Failed to create ggml contiguous norm inputs.";
    // The contiguous inputs are made once, before any chunking, so all chunks share them.
    ggml_tensor* x = cont_or_fail(ctx, s.view(), cont_message);
    ggml_tensor* gc = cont_or_fail(ctx, g.view(), cont_message);
    ggml_tensor* bc = has_beta ? cont_or_fail(ctx, b.view(), "Failed to create ggml contiguous beta tensor.") : nullptr;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    if (!graph) entry_failure("Failed to create ggml graph.");
    const NormNodeBuilder build = make_norm_node_builder(ctx, NormOpCode(code), eps, gc, has_beta, bc, graph);
    auto run = [&](ggml_tensor* source, ggml_tensor* destination) {
        if (!build(source, destination)) entry_failure(g_last_error.c_str());
    };
    if (chunked) {
        ggml_tensor* rv = r.view();
        for (int64_t first = 0; first < src->ne1; first += kChunkRows) {
            const int64_t rows = std::min(kChunkRows, src->ne1 - first);
            // Source and destination each step by their own nb[1], because the result's rows may
            // be spaced differently from those of the contiguous source. The second chunk starts
            // 32768 strides in.
            ggml_tensor* xs = ggml_view_2d(ctx, x, src->ne0, rows, x->nb[1], size_t(first) * x->nb[1]);
            ggml_tensor* rs = ggml_view_2d(ctx, rv, src->ne0, rows, rv->nb[1], size_t(first) * rv->nb[1]);
            if (!xs || !rs) entry_failure("Failed to create ggml norm row-chunk views.");
            run(xs, rs);
        }
    } else {
        run(x, r.view());
    }
    // The buffer is allocated only after the whole graph exists, and the inputs are written
    // between allocation and compute.
    call.alloc_buffer("Failed to allocate ggml backend buffer.");
    call.upload(s);
    call.upload(g);
    if (has_beta) call.upload(b);
    call.upload_written_span(r, logical_bytes(*result));
    call.compute(graph, "ggml backend graph execution failed.");
    return call.finish(r, result->data);
}

}  // namespace

}  // namespace vxg

// Any nonzero has_beta counts as true. The op code is first examined when a node is built, after
// the shape and layout checks, so a call with several faults reports the shape first.
extern "C" int VXGgml_NormF32(int32_t op, const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src,
                              const VXGgmlTensorView4DDesc* gamma, const VXGgmlTensorView4DDesc* beta, int32_t has_beta,
                              float eps) {
    return vxg::ggml_entry("norm", [&] { return vxg::norm(op, result, src, gamma, beta, has_beta != 0, eps); });
}
