/*
 * Carries an entry point from caller descriptors to a finished result: checks on shape and layout,
 * then building, allocation, upload, compute and download on one GenericCall. Checks made before
 * the context exists return 0 through fail; later steps use entry_failure, which does not return,
 * so code after it can rely on what was tested. single_input_entry shows the whole path and ends
 * in finish_one_graph, while download_outputs is the ending for calls with several results.
 */
#include "runtime/ops/op_entry_common.h"

#include <algorithm>

#include "runtime/graph/compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/tensor_upload.h"

namespace vxg {

bool same_shape(const TensorView4DDesc& a, const TensorView4DDesc& b) {
    return a.ne0 == b.ne0 && a.ne1 == b.ne1 && a.ne2 == b.ne2 && a.ne3 == b.ne3;
}

bool can_repeat(const TensorView4DDesc& small, const TensorView4DDesc& big) {
    const int64_t s[4] = {small.ne0, small.ne1, small.ne2, small.ne3};
    const int64_t b[4] = {big.ne0, big.ne1, big.ne2, big.ne3};
    for (int i = 0; i < 4; ++i) {
        // A zero size is handled apart to avoid dividing by zero, and repeats only into zero. Size
        // 1 fits 6, but 4 does not, as 6 % 4 leaves 2.
        if (s[i] == 0 ? b[i] != 0 : b[i] % s[i] != 0) return false;
    }
    return true;
}

bool all_standard(std::initializer_list<const TensorView4DDesc*> views) {
    for (const TensorView4DDesc* v : views) {
        if (!can_map_standard_view(*v)) return false;
    }
    return true;
}

int64_t row_count(const TensorView4DDesc& d) { return int64_t(d.ne1) * d.ne2 * d.ne3; }

TensorView4DDesc as_view_4d(const TensorView2DDesc& d) {
    // One row needs no stride of its own; its span is cols.
    const int64_t row_bytes = int64_t(d.rows == 1 ? std::max(d.row_stride, d.cols) : d.row_stride) * 4;
    return TensorView4DDesc{d.data, d.cols, d.rows, 1, 1, row_bytes, row_bytes * d.rows, row_bytes * d.rows,
                            d.raw_bytes};
}

bool all_bound(std::initializer_list<const BoundOperand*> ops) {
    for (const BoundOperand* op : ops) {
        if (!*op) return false;
    }
    return true;
}

int finish_one_graph(GenericCall& call, ggml_tensor* value, const BoundOperand& result, int64_t result_logical,
                     bool result_read, std::initializer_list<const BoundOperand*> inputs, void* host,
                     const OneGraphWords& words, const std::function<void()>& after_alloc) {
    // The graph comes first because allocation covers the tensors created so far, and uploads need
    // that storage.
    ggml_cgraph* graph = call.output_graph(value, result.view(), words.copy, words.graph);
    call.alloc_buffer(words.buffer);
    for (const BoundOperand* in : inputs) {
        if (*in) call.upload(*in);  // optional operands that were not given stay empty
    }
    if (result_read) call.upload(result);
    else call.upload_written_span(result, result_logical);
    // Runs while tensors have storage but before compute, so values written here are seen by the
    // graph.
    if (after_alloc) after_alloc();
    call.compute(graph, words.compute);
    return call.finish(result, host);
}

int download_outputs(GenericCall& call, bool zero_copy, std::initializer_list<std::pair<const BoundOperand*, void*>> outputs,
                     const char* compute_message) {
    host_read_barrier();
    {
        // ggml_backend_synchronize returns no status, so failure is told by errors logged during
        // the wait; the check must exist before it starts.
        ErrorCountCheck check;
        ggml_backend_synchronize(call.backend());
        if (check.errors_logged()) entry_failure(compute_message);
    }
    if (!zero_copy) {
        for (const auto& [op, host] : outputs) {
            // Copies the whole bound span, so host needs room for binding.bytes, not just for the
            // values.
            if (*op) ggml_backend_tensor_get(op->binding.base, host, 0, size_t(op->binding.bytes));
        }
    }
    return succeed();
}

void set_f32(ggml_tensor* t, const std::vector<float>& values) {
    if (!upload_to_tensor(t, values.data(), values.size() * sizeof(float)))
        entry_failure("Failed to upload ggml tensor data.");
}

ggml_tensor* cont_or_fail(ggml_context* ctx, ggml_tensor* t, const char* message) {
    // A null t skips ggml_cont and fails with the same message as a failed node.
    return node_or_fail(t ? ggml_cont(ctx, t) : nullptr, message);
}

ggml_tensor* node_or_fail(ggml_tensor* t, const char* message) {
    if (!t) entry_failure(message);
    return t;
}

ggml_tensor* built_or_fail(const std::function<ggml_tensor*()>& build, const char* message) {
    // Cleared first, so any text found after a null node comes from this builder.
    clear_last_error();
    if (ggml_tensor* t = build()) return t;
    if (!g_last_error.empty()) entry_failure(g_last_error.c_str());
    entry_failure(message);
}

int single_input_entry(const TensorView4DDesc* result, const TensorView4DDesc* src, ShapeCheck shape_ok,
                       const SingleInputWords& words, const SingleInputBuild& build) {
    GenericCall call;
    if (!call.begin()) return 0;
    // Null descriptors must be ruled out before shape_ok dereferences them.
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(src, "src")) return 0;
    if (!shape_ok(*result, *src)) return fail(words.shape);
    if (!all_standard({result, src})) return fail(words.layout);
    call.make_context(words.context_bytes, "Failed to create ggml context.");
    BoundOperand r, s;
    call.bind_group(true, member(*result, r), member(*src, s));
    if (!all_bound({&r, &s})) entry_failure("Failed to allocate ggml tensor views.");
    ggml_tensor* x = cont_or_fail(call.ctx(), s.view(), words.cont);
    // With an empty build the packed source itself is copied to the result.
    ggml_tensor* y = build ? built_or_fail([&] { return build(call.ctx(), x); }, words.node) : x;
    return finish_one_graph(call, y, r, logical_bytes(*result), false, {&s}, result->data, {words.copy});
}

bool reduced_shape(const TensorView4DDesc& result, const TensorView4DDesc& src) {
    return result.ne0 == 1 && result.ne1 == src.ne1 && result.ne2 == src.ne2 && result.ne3 == src.ne3;
}

}  // namespace vxg
