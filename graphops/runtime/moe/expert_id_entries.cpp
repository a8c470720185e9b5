// Per-expert entry points: products with, and biases of, the experts that ids select.
// The ids come from caller memory and index expert memory, so their count and range are
// checked before ggml sees them.
#include <cstdint>
#include <vector>

#include "graphops/matmul.h"
#include "runtime/core/entry.h"
#include "runtime/ops/generic_entry.h"

namespace vxg {

namespace {

// Failure texts for one entry point. Passing them in lets both entries share read_expert_ids while
// the caller still sees which operation rejected its ids.
struct IdWords {
    const char* count;
    const char* range;
};

// tokens x expert_used ids, each in [0, experts).
bool read_expert_ids(std::vector<int32_t>& ids, const ContiguousTensorDesc& d, int32_t tokens, int32_t used,
                     int64_t experts, const IdWords& w) {
    // Widening tokens to 64 bits before multiplying keeps a large tokens x used from wrapping to a
    // small number that might match. Equality, not a minimum, makes the vector fill the id tensor
    // exactly.
    if (d.count != int64_t(tokens) * used) return fail(w.count);
    if (!read_i32_values(ids, d, "ids")) return false;
    // This runs on the converted int32 values, so a caller's float ids are judged after
    // truncation. With 3 experts, ids 0 to 2 pass, while 3 and -1 fail.
    if (!ids_within(ids, experts)) return fail(w.range);
    return true;
}

const IdWords kMulMatIdWords{"mulmatid expects tokens x expert_used ids.", "mulmatid expert id out of range."};
const IdWords kAddIdWords{"addid expects tokens x expert_used ids.", "addid expert id out of range."};

// Computes result[t, j, r] as the dot product of row r of expert ids[t, j] with an input row of
// token t. Shapes, layouts and ids are all checked before the context exists; then the graph is
// built, its buffer allocated, the data uploaded and the graph run. Bad arguments return through
// fail, while failed tensor or node creation goes through entry_failure.
int mul_mat_id(const TensorView3DDesc* result, const TensorView3DDesc* experts, const TensorView3DDesc* input,
               const ContiguousTensorDesc* ids_desc, int32_t tokens, int32_t used) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(experts, "expertWeights") ||
        !validate_desc_ptr(input, "input") || !validate_desc_ptr(ids_desc, "ids"))
        return 0;
    if (tokens < 1 || used < 1) return fail("mulmatid requires positive id matrix dimensions.");
    if (experts->dim2 != input->dim2)
        return fail("mulmatid expects expert weights and input to share the inner dimension.");
    // ggml repeats the input rows over the expert slots, so slot j reads input row j % dim1. With
    // used 4 and dim1 2, 4 % 2 is 0 and the slots read rows 0, 1, 0, 1; used 3 with dim1 2 would
    // leave a remainder and is refused.
    if (input->dim0 != tokens || used % input->dim1 != 0)
        return fail("mulmatid expects ids rows to match input tokens and ids cols to broadcast over input expert slots.");
    if (result->dim0 != tokens || result->dim1 != used || result->dim2 != experts->dim1)
        return fail("mulmatid expects result shape [tokens, expert_used, rows].");
    if (!can_map_standard_view(*result) || !can_map_standard_view(*experts) || !can_map_standard_view(*input))
        return fail("Tensor layout is not supported by the ggml mulmatid path.");
    std::vector<int32_t> ids;
    // The bound is the expert count, because each id picks a whole matrix along dim0. Failing here
    // leaves the caller's result untouched, since no graph has been built or run yet.
    if (!read_expert_ids(ids, *ids_desc, tokens, used, experts->dim0, kMulMatIdWords)) return 0;

    call.make_context(2u << 20, "Failed to create ggml context.");
    BoundOperand r, e, x;
    call.bind_group(true, member(*result, r), member(*experts, e), member(*input, x));
    // ggml's first dimension varies fastest, so the row-major [tokens, used] ids become a tensor
    // of used by tokens, and ids[t * used + j] lands at column j of row t.
    ggml_tensor* id = ggml_new_tensor_2d(call.ctx(), GGML_TYPE_I32, used, tokens);
    if (!r || !e || !x || !id) entry_failure("Failed to allocate ggml mulmatid tensors.");
    ggml_tensor* p = ggml_mul_mat_id(call.ctx(), e.view(), x.view(), id);
    if (!p) entry_failure("Failed to create ggml mul_mat_id node.");
    ggml_cgraph* graph = call.output_graph(p, r.view(), "Failed to create ggml mulmatid output copy node.",
                                           "Failed to create ggml graph.");
    call.alloc_buffer("Failed to allocate ggml backend buffer.");

    // The checked copy is uploaded, not the caller's memory, so the values ggml indexes with are
    // the ones that passed the range check.
    call.set_i32(id, ids);
    call.upload(e);
    call.upload(x);
    // The graph writes just the elements of the view. When the result has gaps between its rows,
    // the bytes in them must keep the caller's values, which is why the result takes part in the
    // uploads.
    call.upload_written_span(r, logical_bytes(*result));
    call.compute(graph, "ggml backend graph execution failed.");
    return call.finish(r, result->data);
}

// Computes result[t, j, r] = src[t, j, r] + bias[ids[t, j], r], in the same order of steps as
// mul_mat_id.
int add_id(const TensorView3DDesc* result, const TensorView3DDesc* src, const TensorView2DDesc* bias,
           const ContiguousTensorDesc* ids_desc, int32_t tokens, int32_t used) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(src, "src") || !validate_desc_ptr(bias, "bias") ||
        !validate_desc_ptr(ids_desc, "ids"))
        return 0;
    if (tokens < 1 || used < 1) return fail("addid requires positive id matrix dimensions.");
    if (result->dim0 != src->dim0 || result->dim1 != src->dim1 || result->dim2 != src->dim2)
        return fail("addid expects result and src to have the same shape.");
    if (tokens != result->dim0 || used != result->dim1 || result->dim2 != bias->cols)
        return fail("addid expects src shape [tokens, expert_used, rows], bias shape [experts, rows], and ids shape "
                    "[tokens, expert_used].");
    if (!can_map_standard_view(*result) || !can_map_standard_view(*src) || !can_map_standard_view(*bias))
        return fail("Tensor layout is not supported by the ggml addid path.");
    std::vector<int32_t> ids;
    // Here an id picks a bias row, so the bound is bias->rows.
    if (!read_expert_ids(ids, *ids_desc, tokens, used, bias->rows, kAddIdWords)) return 0;

    call.make_context(2u << 20, "Failed to create ggml context.");
    BoundOperand r, s, b;
    call.bind_group(true, member(*result, r), member(*src, s), member(*bias, b));
    ggml_tensor* id = ggml_new_tensor_2d(call.ctx(), GGML_TYPE_I32, used, tokens);
    if (!r || !s || !b || !id) entry_failure("Failed to allocate ggml addid tensors.");
    ggml_tensor* p = ggml_add_id(call.ctx(), s.view(), b.view(), id);
    if (!p) entry_failure("Failed to create ggml add_id node.");
    ggml_cgraph* graph =
        call.output_graph(p, r.view(), "Failed to create ggml addid output copy node.", "Failed to create ggml graph.");
    call.alloc_buffer("Failed to allocate ggml backend buffer.");

    call.set_i32(id, ids);
    call.upload(s);
    call.upload(b);
    call.upload_written_span(r, logical_bytes(*result));
    call.compute(graph, "ggml backend graph execution failed.");
    return call.finish(r, result->data);
}

}  // namespace

}  // namespace vxg

extern "C" {

// The lambda captures by reference, which is fine because its result is what this call returns, so
// the arguments outlive it. A return of 1 means success and 0 failure, with the text available
// from VXGgml_GetLastError.
int VXGgml_MulMatIdF32(const VXGgmlTensorView3DDesc* result, const VXGgmlTensorView3DDesc* expert_weights,
                       const VXGgmlTensorView3DDesc* input, const VXGgmlContiguousTensorDesc* ids, int32_t tokens,
                       int32_t expert_used) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kGgmlFailure, "mulmatid"}, 0, [&] {
        return vxg::mul_mat_id(result, expert_weights, input, ids, tokens, expert_used);
    });
}

int VXGgml_AddIdF32(const VXGgmlTensorView3DDesc* result, const VXGgmlTensorView3DDesc* src,
                    const VXGgmlTensorView2DDesc* bias, const VXGgmlContiguousTensorDesc* ids, int32_t tokens,
                    int32_t expert_used) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kGgmlFailure, "addid"}, 0, [&] {
        return vxg::add_id(result, src, bias, ids, tokens, expert_used);
    });
}

}  // extern "C"
