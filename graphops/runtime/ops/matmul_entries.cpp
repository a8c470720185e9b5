// Dense matrix-product entry points: result = beta * src + alpha * (m1 x m2), in 2-D and
// batched 3-D form, on caller memory.
#include "graphops/matmul.h"
#include "runtime/core/entry.h"
#include "runtime/ops/generic_entry.h"

namespace vxg {

namespace {

// Error texts that differ between the 2-D and the batched entry point, so dense_product can serve
// both. The tables below fill the fields by position; a new or moved field must change in both at
// the same place.
struct DenseWords {
    const char* size_mismatch;
    const char* broadcast;
    const char* result_layout;
    const char* source_layout;
    const char* matmul_node;
    const char* scale_product;
    const char* scale_source;
    const char* add_node;
    const char* copy_node;
};

const DenseWords kAddmm{"Size mismatch passed to ggml addmm.",
                        "Source tensor shape cannot be broadcast to result shape for ggml addmm.",
                        "Result tensor layout is not supported by the ggml addmm Metal path.",
                        "Source tensor layout is not supported by the ggml addmm Metal path.",
                        "Failed to create ggml matmul node.",
                        "Failed to scale ggml matmul output.",
                        "Failed to scale ggml source tensor.",
                        "Failed to create ggml add node.",
                        "Failed to create ggml output copy node."};

const DenseWords kAddmmBatch{"Size mismatch passed to ggml addmmbatch.",
                             "Source tensor shape cannot be broadcast to result shape for ggml addmmbatch.",
                             "Result tensor layout is not supported by the ggml addmmbatch Metal path.",
                             "Source tensor layout is not supported by the ggml addmmbatch Metal path.",
                             "Failed to create ggml batched matmul node.",
                             "Failed to scale ggml batched matmul output.",
                             "Failed to scale ggml batched source tensor.",
                             "Failed to create ggml batched add node.",
                             "Failed to create ggml batched output copy node."};

// Ordinary product rule: 3x4 times 4x5 gives 3x5.
bool shapes_fit(const TensorView2DDesc& r, const TensorView2DDesc& m1, const TensorView2DDesc& m2) {
    return r.rows == m1.rows && m1.cols == m2.rows && r.cols == m2.cols;
}
// The batch dimension dim0 must be equal in all three views; unlike src, neither m1 nor m2 is
// repeated across batches.
bool shapes_fit(const TensorView3DDesc& r, const TensorView3DDesc& m1, const TensorView3DDesc& m2) {
    return r.dim0 == m1.dim0 && r.dim0 == m2.dim0 && r.dim1 == m1.dim1 && m1.dim2 == m2.dim1 && r.dim2 == m2.dim2;
}
// src may be tiled when every result dimension is a whole multiple of its own. A result of 4 rows
// accepts a src of 1, 2 or 4 rows; 3 rows with a src of 2 are refused, as 3 % 2 is 1.
bool broadcasts(const TensorView2DDesc& r, const TensorView2DDesc& s) {
    return r.rows % s.rows == 0 && r.cols % s.cols == 0;
}
bool broadcasts(const TensorView3DDesc& r, const TensorView3DDesc& s) {
    return r.dim0 % s.dim0 == 0 && r.dim1 % s.dim1 == 0 && r.dim2 % s.dim2 == 0;
}

// The descriptor type D selects the 2-D or 3-D overloads of shapes_fit and broadcasts; everything
// else is shared. Checks run from null pointers through shapes to layouts, and the first failure
// decides the message.
template <class D>
int dense_product(const D* result, const D* src, const D* m1, const D* m2, float beta, float alpha,
                  const DenseWords& w) {
    GenericCall call;
    if (!call.begin()) return 0;
    // With beta 0, src is not validated, bound or uploaded, so it may be null, and a NaN in it
    // cannot reach the result.
    const bool use_src = beta != 0.0f;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(m1, "m1") || !validate_desc_ptr(m2, "m2") ||
        (use_src && !validate_desc_ptr(src, "src")))
        return 0;
    if (!shapes_fit(*result, *m1, *m2)) return fail(w.size_mismatch);
    if (use_src && !broadcasts(*result, *src)) return fail(w.broadcast);
    if (!can_map_standard_view(*result)) return fail(w.result_layout);
    if (use_src && !can_map_standard_view(*src)) return fail(w.source_layout);

    call.make_context(1u << 20, "Failed to create ggml context.");
    BoundOperand r, a, b, s;
    // Only m1 and m2 are tested here: result, and src when used, have already passed the layout
    // check. An m1 with a column stride of 2 is still accepted, just not in place.
    const bool try_zero_copy = can_map_standard_view(*m1) && can_map_m2_direct(*m2);
    const bool zero_copy =
        use_src ? call.bind_group(try_zero_copy, member(*result, r), member(*m1, a), member(*src, s))
                : call.bind_group(try_zero_copy, member(*result, r), member(*m1, a));
    // Wrapping m2 in place is tried only if the rest of the group was bound zero-copy; when either
    // step fails, bind_m2 takes over.
    if (!(zero_copy && call.wrap_m2(*m2, b))) call.bind_m2(*m2, b);
    if (!r || !a || !b || (use_src && !s)) entry_failure("Failed to allocate ggml tensor views.");

    ggml_context* ctx = call.ctx();
    // ggml_mul_mat multiplies its second argument by the transpose of its first, so m2 comes first
    // and its view must run along the shared dimension. For 3x4 times 4x5 the views are [4, 5] and
    // [4, 3], giving [5, 3]: three rows of five.
    ggml_tensor* p = ggml_mul_mat(ctx, b.view(), a.view());
    if (!p) entry_failure(w.matmul_node);
    if (alpha != 1.0f && !(p = ggml_scale(ctx, p, alpha))) entry_failure(w.scale_product);
    if (use_src) {
        ggml_tensor* sv = s.view();
        if (beta != 1.0f && !(sv = ggml_scale(ctx, sv, beta))) entry_failure(w.scale_source);
        // The product must be the first operand, because ggml_add repeats only the second one to
        // fit; this is what broadcasts src.
        if (!(p = ggml_add(ctx, p, sv))) entry_failure(w.add_node);
    }
    ggml_cgraph* graph = call.output_graph(p, r.view(), w.copy_node, "Failed to create ggml graph.");
    call.alloc_buffer("Failed to allocate ggml backend buffer.");

    if (use_src) call.upload(s);
    call.upload(a);
    // The graph overwrites the elements of r without reading them, but gaps between its rows
    // belong to the caller and must survive the round trip.
    call.upload_written_span(r, logical_bytes(*result));
    call.upload(b);
    call.compute(graph, "ggml backend graph execution failed.");
    return call.finish(r, result->data);
}

}  // namespace

}  // namespace vxg

extern "C" {

int VXGgml_AddmmF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* src,
                    const VXGgmlTensorView2DDesc* m1, const VXGgmlTensorView2DDesc* m2, float beta, float alpha) {
    // The 0 given to guarded_entry is the same failure value dense_product returns, so callers see
    // one result for both kinds of failure.
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kGgmlFailure, "addmm"}, 0,
                              [&] { return vxg::dense_product(result, src, m1, m2, beta, alpha, vxg::kAddmm); });
}

int VXGgml_AddmmBatchF32(const VXGgmlTensorView3DDesc* result, const VXGgmlTensorView3DDesc* src,
                         const VXGgmlTensorView3DDesc* m1, const VXGgmlTensorView3DDesc* m2, float beta, float alpha) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kGgmlFailure, "addmmbatch"}, 0,
                              [&] { return vxg::dense_product(result, src, m1, m2, beta, alpha, vxg::kAddmmBatch); });
}

}  // extern "C"
