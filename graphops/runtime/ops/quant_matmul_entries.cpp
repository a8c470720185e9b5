// Quantized-weight entry points: products with, and rows of, a ggml-typed weight held in
// caller memory. Weights of 4096 bytes or more stay resident in the rank's device-copy cache.
#include <vector>

#include "graphops/matmul.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/ops/generic_entry.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/memory/weight_types.h"

namespace vxg {

namespace {

// ne0 is the length of a weight row and ne1 the number of rows; both must be at least 1 before any
// size is derived from them.
bool weight_fields_ok(const QuantizedWeightDesc& w) { return w.data && w.ne0 >= 1 && w.ne1 >= 1 && w.bytes >= 1; }

// The caller's type, block size and byte count, before ggml sees any of them.
int check_weight_type(const QuantizedWeightDesc& w, bool for_product, const char* type_message,
                      const char* bytes_message) {
    // Products and row lookups accept separate sets of types, so the caller has to say which one
    // it needs.
    const bool usable = for_product ? weight_type_for_product(w.type) : weight_type_for_rows(w.type);
    // A row size of 0 means that type and row length give no usable size, and is reported as a
    // type problem. The byte count is compared only after that, so it never hides an unsupported
    // type.
    if (!usable || checked_row_size(w.type, w.ne0) == 0) return fail(type_message);
    if (!weight_fits_bytes(w.type, w.ne0, w.ne1, w.bytes)) return fail(bytes_message);
    return 1;
}

// Multiplies each row of m1 with every row of the weight. With m1 of 2 x 64 and a weight of ne0 =
// 64 and ne1 = 32, the result is 2 x 32. Arguments are checked before any tensor is made, and
// those failures return 0 with a message.
int addmm_quant(const TensorView2DDesc* result, const TensorView2DDesc* m1, const QuantizedWeightDesc& w) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(m1, "m1")) return 0;
    if (!weight_fields_ok(w)) return fail("Invalid quantized weight descriptor.");
    if (m1->rows != result->rows) return fail("Size mismatch: m1.dim0 != result.dim0 in addmm_quant.");
    if (w.ne0 != m1->cols || w.ne1 != result->cols)
        return fail("Size mismatch: quantized weight dims don't match in addmm_quant.");
    if (!check_weight_type(w, true, "Unsupported quantized weight type for addmm_quant.",
                           "Quantized weight byte size is too small for addmm_quant."))
        return 0;
    if (!can_map_standard_view(*result))
        return fail("Result tensor layout is not supported by the ggml addmm_quant Metal path.");

    call.make_context(1u << 20, "Failed to create ggml context.");
    BoundOperand r, a;
    // Only the result is refused for its layout. An m1 without a standard layout is still
    // accepted, but the group is then bound with the flag set to false.
    call.bind_group(can_map_standard_view(*m1), member(*result, r), member(*m1, a));
    const BoundWeight weight = call.bind_weight(w, "Failed to allocate ggml tensor views for addmm_quant.");
    if (!r || !a) entry_failure("Failed to allocate ggml tensor views for addmm_quant.");

    BonsaiGraphScope scope;
    ggml_tensor* p = bonsai_mul_mat(call.ctx(), weight.tensor, a.view(), w.data);
    if (!p) entry_failure("Failed to create ggml matmul node for addmm_quant.");
    // The type check above knows nothing of this node, so the backend is asked about the node
    // itself, before any memory is allocated or uploaded. A refusal uses the same sentence as an
    // unsupported type.
    if (!backend_supports_op(p)) entry_failure("Unsupported quantized weight type for addmm_quant.");
    ggml_cgraph* graph = call.output_graph(p, r.view(), "Failed to create ggml output copy node for addmm_quant.",
                                           "Failed to create ggml graph for addmm_quant.");
    // Has to follow the graph, so that all tensors exist, and precede the uploads, which need
    // their storage.
    call.alloc_reusing("Failed to allocate ggml backend buffer for addmm_quant.");

    call.upload_weight(weight, "addmm_quant");
    call.upload(a);
    call.upload_written_span(r, logical_bytes(*result));
    call.compute(graph, "ggml backend graph execution failed for addmm_quant.");
    return call.finish(r, result->data);
}

// Copies the weight rows named by indices into result, in the order given and as F32. Repeated
// indices are allowed, as the only test on a value is its range.
int get_rows_quant(const TensorView2DDesc* result, const QuantizedWeightDesc& w, const ContiguousTensorDesc* indices) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(indices, "indices")) return 0;
    if (!weight_fields_ok(w)) return fail("Invalid quantized weight descriptor for get_rows_quant.");
    if (result->rows != indices->count || result->cols != w.ne0)
        return fail("Shape mismatch in get_rows_quant: result must be [num_indices, ne0].");
    if (!check_weight_type(w, false, "Unsupported quantized weight type for get_rows_quant.",
                           "Quantized weight byte size is too small for get_rows_quant."))
        return 0;
    if (!can_map_standard_view(*result))
        return fail("Result tensor layout is not supported by the ggml get_rows_quant Metal path.");
    // Indices are brought to 32-bit integers on the host, so they can be checked before a graph
    // exists. With ne1 = 10, values 0 to 9 pass, while -1 and 10 end the call here.
    std::vector<int32_t> ids;
    if (!read_i32_values(ids, *indices, "indices")) return 0;
    if (!ids_within(ids, w.ne1)) return fail("Index out of range in get_rows_quant: indices must lie in [0, ne1).");

    call.make_context(2u << 20, "Failed to create ggml context for get_rows_quant.");
    BoundOperand r;
    call.bind_group(true, member(*result, r));
    const BoundWeight weight = call.bind_weight(w, "Failed to allocate ggml tensors for get_rows_quant.");
    // This tensor belongs to the call and not to caller memory, so it is empty until set_i32 fills
    // it after allocation.
    ggml_tensor* index = ggml_new_tensor_1d(call.ctx(), GGML_TYPE_I32, int64_t(ids.size()));
    if (!r || !index) entry_failure("Failed to allocate ggml tensors for get_rows_quant.");

    BonsaiGraphScope scope;
    ggml_tensor* rows = bonsai_get_rows(call.ctx(), weight.tensor, index, w.data);
    if (!rows) entry_failure("Failed to create ggml get_rows node for get_rows_quant.");
    if (!backend_supports_op(rows)) entry_failure("Unsupported quantized weight type for get_rows_quant.");
    ggml_cgraph* graph = call.output_graph(rows, r.view(), "Failed to create ggml output copy node for get_rows_quant.",
                                           "Failed to create ggml graph for get_rows_quant.");
    call.alloc_buffer("Failed to allocate ggml backend buffer for get_rows_quant.");

    call.upload_weight(weight, "get_rows_quant");
    call.set_i32(index, ids);
    call.upload_written_span(r, logical_bytes(*result));
    call.compute(graph, "ggml backend graph execution failed for get_rows_quant.");
    return call.finish(r, result->data);
}

// Item i multiplies row i of m1 by its own weight and writes row i of result, as a separate
// addmm_quant run. That function wants the weight's ne1 to equal the result's cols, so each row
// count has to match the width of its result row.
int addmm_quant_batch(const TensorView2DDesc* result, const TensorView2DDesc* m1, const void* base, int32_t type,
                      int64_t ne0, int32_t count, const int64_t* offsets, const int64_t* row_counts) {
    // This function makes no GenericCall of its own, so the backend is checked here; each item
    // begins its own call later.
    if (!ensure_backend()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(m1, "m1")) return 0;
    // Every item is a row of result and of m1, and names its weight by offset and row count.
    if (!base || count < 1 || !offsets || !row_counts || count > result->rows || count > m1->rows)
        return fail("Invalid arguments for addmm_quant_batch.");
    const int64_t row_bytes = checked_row_size(type, ne0);
    // The whole list is checked before the first item runs, so a bad offset or count in the last
    // one leaves the result untouched. The division tests that count times row size fits 64 bits,
    // and is skipped for a row size of 0. Such a type then yields a weight of 0 bytes, which
    // addmm_quant refuses.
    for (int32_t i = 0; i < count; ++i)
        if (offsets[i] < 0 || row_counts[i] < 1 || (row_bytes && row_counts[i] > INT64_MAX / row_bytes))
            return fail("Invalid arguments for addmm_quant_batch.");
    for (int32_t i = 0; i < count; ++i) {
        const TensorView2DDesc r = slice_rows_2d(*result, i, 1);
        const TensorView2DDesc a = slice_rows_2d(*m1, i, 1);
        // Offsets are in bytes from base. No total size is passed in, so the caller must make sure
        // that each weight lies within its memory.
        const QuantizedWeightDesc w{static_cast<const char*>(base) + offsets[i], type, ne0, row_counts[i],
                                    row_counts[i] * row_bytes};
        // Stops at the first failing item and keeps its message. Rows of earlier items have been
        // run by then, so a return of 0 does not mean an unchanged result.
        if (!addmm_quant(&r, &a, w)) return 0;
    }
    return succeed();
}

}  // namespace

}  // namespace vxg

extern "C" {

// The barrier turns an exception into a return of 0 with a message, so none crosses into C
// callers.
int VXGgml_AddmmQuantF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* m1, const void* weight,
                         int32_t type, int64_t ne0, int64_t ne1, int64_t bytes) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kGgmlFailure, "addmm_quant"}, 0, [&] {
        return vxg::addmm_quant(result, m1, vxg::QuantizedWeightDesc{weight, type, ne0, ne1, bytes});
    });
}

int VXGgml_GetRowsQuantF32(const VXGgmlTensorView2DDesc* result, const void* weight, int32_t type, int64_t ne0,
                           int64_t ne1, int64_t bytes, const VXGgmlContiguousTensorDesc* indices) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kGgmlFailure, "get_rows_quant"}, 0, [&] {
        return vxg::get_rows_quant(result, vxg::QuantizedWeightDesc{weight, type, ne0, ne1, bytes}, indices);
    });
}

// ne1 is accepted but not used: the height of each weight comes from row_counts.
int VXGgml_AddmmQuantBatchF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* m1,
                              const void* base, int32_t type, int64_t ne0, int64_t /*ne1*/, int32_t count,
                              const int64_t* offsets, const int64_t* row_counts) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kGgmlFailure, "addmm_quant_batch"}, 0, [&] {
        return vxg::addmm_quant_batch(result, m1, base, type, ne0, count, offsets, row_counts);
    });
}

}  // extern "C"
