// Last-dimension reductions and index reductions on caller memory.
#include <vector>

#include "graphops/elementwise.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/ops/op_codes.h"
#include "runtime/ops/op_entry_common.h"

namespace vxg {

namespace {

// Supplies the parts that are specific to reductions: the shape rule, the messages, the context
// size and the node builder. The lambda takes code by value and turns it into a ReductionOpCode
// when the node is built.
int reduce_last_dim(int32_t code, const TensorView4DDesc* result, const TensorView4DDesc* src) {
    return single_input_entry(result, src, reduced_shape,
                              {"Result tensor shape must match source shape with the last dimension reduced to 1.",
                               "Tensor layout is not supported by the ggml reduction Metal path.", 1u << 20,
                               "Failed to create ggml contiguous reduction input.",
                               "Failed to create ggml reduction node.",
                               "Failed to create ggml reduction output copy node."},
                              [code](ggml_context* ctx, ggml_tensor* x) {
                                  return make_reduction_tensor(ctx, ReductionOpCode(code), x);
                              });
}

// Moves each row's index to the first position holding the same value.
void first_of_equal(std::vector<int32_t>& found, const std::vector<float>& values, int64_t ne0) {
    // For the row {2, 5, 5} with a reported index of 2, the scan meets 5 at position 1 and stores
    // 1. An index can only move down. A NaN extreme compares unequal to everything, so its index
    // stays as reported.
    for (size_t r = 0; r < found.size(); ++r) {
        const float* row = values.data() + r * size_t(ne0);
        // An index outside the row is left as it is, because using it would read beyond the row's
        // values.
        if (found[r] < 0 || found[r] >= ne0) continue;
        const float extreme = row[found[r]];
        for (int32_t j = 0; j < found[r]; ++j) {
            if (row[j] == extreme) {
                found[r] = j;
                break;
            }
        }
    }
}

// The result is written by the host: the indices come back as int32, one per row.
int index_reduction(int32_t code, const TensorView4DDesc* result, const TensorView4DDesc* src) {
    // The failures up to the layout check return before a context exists. After that the order is
    // fixed: build the graph, allocate, upload, compute, wait, then read back.
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(src, "src")) return 0;
    if (!reduced_shape(*result, *src))
        return fail("Result tensor shape must match source shape with the last dimension reduced to 1.");
    if (!all_standard({result, src})) return fail("Tensor layout is not supported by the ggml index-reduction Metal path.");
    call.make_context(1u << 20, "Failed to create ggml context.");
    BoundOperand s;
    if (!call.wrap(*src, s)) call.bind(*src, s);
    if (!s) entry_failure("Failed to allocate ggml tensor views.");
    ggml_context* ctx = call.ctx();
    // The reshape to two dimensions below needs contiguous data, which a source with padded rows
    // would not offer.
    ggml_tensor* x = cont_or_fail(ctx, s.view(), "Failed to create ggml contiguous index-reduction input.");
    // For argmin the tensor read back later holds the negated values too, so first_of_equal
    // compares like with like; negation does not change which entries are equal. {3, 1, 1} becomes
    // {-3, -1, -1}, whose first maximum is at index 1.
    if (IndexReductionOpCode(code) == IndexReductionOpCode::kArgmin) {
        // The first minimum is the first maximum of the negated values.
        x = node_or_fail(ggml_neg(ctx, x), "Failed to create ggml argmin preprocessing node.");
    } else if (IndexReductionOpCode(code) != IndexReductionOpCode::kArgmax) {
        entry_failure("Unsupported index-reduction ggml op code.");
    }
    const int64_t rows = row_count(*src);
    ggml_tensor* values = ggml_reshape_2d(ctx, x, src->ne0, rows);
    ggml_tensor* idx = values ? ggml_argmax(ctx, values) : nullptr;
    node_or_fail(idx, "Failed to create ggml index-reduction node.");
    // Marking a tensor as an output keeps the allocator from reusing its memory for later nodes;
    // both tensors are read after the compute.
    ggml_set_output(idx);
    // Kernels differ in which of equal extremes they report; the values settle ties.
    ggml_set_output(values);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    if (!graph) entry_failure("Failed to create ggml graph.");
    // Expanding from idx is enough to bring in values, since it is the source of the argmax.
    ggml_build_forward_expand(graph, idx);
    call.alloc_buffer("Failed to allocate ggml backend buffer.");
    call.upload(s);
    const char* compute_failed = "ggml backend graph execution failed.";
    call.compute(graph, compute_failed);

    host_read_barrier();
    {
        // The check is created before the wait, so an error logged during it becomes a failure
        // before any index is read.
        ErrorCountCheck check;
        ggml_backend_synchronize(call.backend());
        if (check.errors_logged()) entry_failure(compute_failed);
    }
    std::vector<int32_t> found(static_cast<size_t>(rows));
    ggml_backend_tensor_get(idx, found.data(), 0, found.size() * sizeof(int32_t));
    std::vector<float> row_values(static_cast<size_t>(rows) * size_t(src->ne0));
    ggml_backend_tensor_get(values, row_values.data(), 0, row_values.size() * sizeof(float));
    first_of_equal(found, row_values, src->ne0);
    // The strides nb1 to nb3 are in bytes, hence the char pointer.
    char* base = reinterpret_cast<char*>(result->data);
    for (int64_t r = 0; r < rows; ++r) {
        // Splits the flat row number with dimension 1 running fastest. With ne1 = 2 and ne2 = 3,
        // row 7 gives i1 = 1, i2 = 3 % 3 = 0 and i3 = 7 / 6 = 1. The indices are stored as floats,
        // which represent whole numbers exactly up to 2^24.
        const int64_t i1 = r % result->ne1, i2 = (r / result->ne1) % result->ne2, i3 = r / (int64_t(result->ne1) * result->ne2);
        *reinterpret_cast<float*>(base + i1 * result->nb1 + i2 * result->nb2 + i3 * result->nb3) = float(found[size_t(r)]);
    }
    return succeed();
}

}  // namespace

}  // namespace vxg

extern "C" {

int VXGgml_ReduceLastDimF32(int32_t op, const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src) {
    return vxg::ggml_entry("reduction", [&] { return vxg::reduce_last_dim(op, result, src); });
}

// The result descriptor is a float tensor, so callers receive the indices as floats even though
// ggml produces int32.
int VXGgml_IndexReductionF32(int32_t op, const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src) {
    return vxg::ggml_entry("index-reduction", [&] { return vxg::index_reduction(op, result, src); });
}

}  // extern "C"
