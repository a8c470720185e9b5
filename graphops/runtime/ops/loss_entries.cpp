// Mean cross-entropy loss of probability rows and its gradient with respect to their
// logarithm, with smoothed one-hot labels built on the host.
#include <vector>

#include "graphops/training.h"
#include "runtime/core/backend.h"
#include "runtime/ops/op_codes.h"
#include "runtime/ops/op_entry_common.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {

// NaN fails too: it would turn every label into NaN.
bool smoothing_admitted(float s) { return s >= 0.0f && s <= 1.0f; }

// log of the probabilities as [C, R].
ggml_tensor* logits_of(ggml_context* ctx, const BoundOperand& probs, const TensorView4DDesc& d, const char* message) {
    // ggml_reshape_2d accepts only a contiguous tensor, so the view is copied first. All
    // dimensions after ne0 are folded into rows: a shape of 10, 4, 2, 1 becomes 10 classes by 8
    // rows.
    ggml_tensor* x = cont_or_fail(ctx, probs.view(), message);
    x = node_or_fail(ggml_reshape_2d(ctx, x, d.ne0, row_count(d)), message);
    // The ggml loss operators apply softmax to their input, and the softmax of log p is p divided
    // by the row's sum. A row that sums to 1, such as {0.25, 0.75}, therefore comes back
    // unchanged.
    return node_or_fail(ggml_log(ctx, x), message);
}

// Builds the label rows in host memory and copies them into the labels tensor, so it must run
// after alloc_buffer. If the builder refuses the targets, its own message in g_last_error is
// passed on through entry_failure; this happens before compute, so no output has been written.
void write_labels(ggml_tensor* labels, const ContiguousTensorDesc& targets, const TensorView4DDesc& probs, float s) {
    std::vector<float> values;
    if (!build_cross_entropy_label_buffer(values, targets, row_count(probs), probs.ne0, s))
        entry_failure(g_last_error.c_str());
    set_f32(labels, values);
}

// The default graph size is enough because both losses add a small fixed number of nodes, whatever
// the number of rows. Callers rely on entry_failure not returning, as they use the graph without
// checking it.
ggml_cgraph* new_graph_of(ggml_context* ctx, ggml_tensor* out) {
    ggml_cgraph* graph = ggml_new_graph(ctx);
    if (!graph) entry_failure("Failed to create ggml graph.");
    ggml_build_forward_expand(graph, out);
    return graph;
}

// Writes the mean over all rows of minus the sum of label times log-probability. For one row
// {0.25, 0.75} with label row {1, 0} that is -ln 0.25, about 1.386. The caller's float is filled
// only by the last step, after compute has succeeded.
int loss(float* loss_value, const TensorView4DDesc* probs, const ContiguousTensorDesc* targets, float smoothing) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!loss_value) return fail("Null pointer passed for lossValue.");
    if (!validate_desc_ptr(probs, "probs") || !validate_desc_ptr(targets, "targetIndices")) return 0;
    if (!can_map_standard_view(*probs)) return fail("Tensor layout is not supported by the ggml crossentropyloss Metal path.");
    if (!smoothing_admitted(smoothing)) return fail("labelSmooth must be in [0, 1] for ggml crossentropyloss.");
    // Each row needs one target: a shape of 10, 4, 2, 1 has 8 rows and so takes 8 targets.
    if (row_count(*probs) != targets->count)
        return fail("Target index count must match the number of probability rows for ggml crossentropyloss.");
    call.make_context(4u << 20, "Failed to create ggml context.");
    BoundOperand p;
    call.bind_group(true, member(*probs, p));
    ggml_context* ctx = call.ctx();
    // ggml requires labels and logits of the same shape, so this must match what logits_of
    // returns.
    ggml_tensor* labels = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, probs->ne0, row_count(*probs));
    if (!p || !labels) entry_failure("Failed to allocate ggml tensors for crossentropyloss.");
    ggml_tensor* logits = logits_of(ctx, p, *probs, "Failed to create ggml crossentropyloss logits tensor.");
    ggml_tensor* out = node_or_fail(ggml_cross_entropy_loss(ctx, logits, labels), "Failed to create ggml_cross_entropy_loss node.");
    // Asked as soon as the node exists, so that an unsupported operator becomes an ordinary error
    // return before a buffer is allocated or the graph is run.
    if (!backend_supports_op(out)) return fail("ggml_cross_entropy_loss is not supported by the active backend.");
    ggml_set_output(out);
    ggml_cgraph* graph = new_graph_of(ctx, out);
    call.alloc_buffer("Failed to allocate ggml backend buffer.");
    write_labels(labels, *targets, *probs, smoothing);
    call.upload(p);
    const char* compute_message = "ggml backend graph execution failed.";
    call.compute(graph, compute_message);
    // The loss lives in a graph tensor, not in a caller's view, so an operand is put together by
    // hand for download_outputs: 4 bytes, one float, and not zero-copy.
    BoundOperand loss_out{{out, out, 4}, nullptr, false};
    return download_outputs(call, false, {{&loss_out, loss_value}}, compute_message);
}

// Computes (softmax(logits) - label) * loss_gradient / rows for every element. With one row {0.25,
// 0.75}, label row {1, 0} and loss_gradient 1, the gradient is {-0.75, 0.75}. The steps follow
// loss, with the gradient view bound next to the probabilities.
int loss_backward(const TensorView4DDesc* grad, const TensorView4DDesc* probs, const ContiguousTensorDesc* targets,
                  bool accumulate, float loss_gradient, float smoothing) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(grad, "grad") || !validate_desc_ptr(probs, "probs") ||
        !validate_desc_ptr(targets, "targetIndices"))
        return 0;
    // The operator's output has the shape of the logits and is reshaped to the dimensions of grad
    // below, which needs equal shapes.
    if (!same_shape(*grad, *probs))
        return fail("Gradient tensor shape must match probability tensor shape for ggml crossentropyloss backward.");
    if (!all_standard({grad, probs}))
        return fail("Tensor layout is not supported by the ggml crossentropyloss backward Metal path.");
    if (!smoothing_admitted(smoothing)) return fail("labelSmooth must be in [0, 1] for ggml crossentropyloss backward.");
    if (row_count(*probs) != targets->count)
        return fail("Target index count must match the number of probability rows for ggml crossentropyloss backward.");
    call.make_context(6u << 20, "Failed to create ggml context.");
    BoundOperand g, p;
    call.bind_group(true, member(*grad, g), member(*probs, p));
    ggml_context* ctx = call.ctx();
    ggml_tensor* labels = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, probs->ne0, row_count(*probs));
    // A one-element tensor that carries loss_gradient into the graph; its value is set after
    // allocation.
    ggml_tensor* d = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    if (!all_bound({&g, &p}) || !labels || !d) entry_failure("Failed to allocate ggml tensors for crossentropyloss backward.");
    ggml_tensor* logits = logits_of(ctx, p, *probs, "Failed to create ggml crossentropyloss backward logits tensor.");
    ggml_tensor* dx = node_or_fail(ggml_cross_entropy_loss_back(ctx, d, logits, labels),
                                   "Failed to create ggml_cross_entropy_loss_back node.");
    if (!backend_supports_op(dx)) return fail("ggml_cross_entropy_loss_back is not supported by the active backend.");
    dx = node_or_fail(ggml_reshape_4d(ctx, dx, grad->ne0, grad->ne1, grad->ne2, grad->ne3),
                      "Failed to reshape ggml crossentropyloss backward tensor.");
    if (accumulate) {
        const char* message = "Failed to create ggml crossentropyloss backward accumulation node.";
        // The old gradient is read through a contiguous copy and summed first; the copy node below
        // then writes the total back to the same view.
        dx = node_or_fail(ggml_add(ctx, cont_or_fail(ctx, g.view(), message), dx), message);
    }
    ggml_tensor* out = node_or_fail(ggml_cpy(ctx, dx, g.view()), "Failed to create ggml crossentropyloss backward output copy node.");
    ggml_set_output(out);
    ggml_cgraph* graph = new_graph_of(ctx, out);
    call.alloc_buffer("Failed to allocate ggml backend buffer.");
    write_labels(labels, *targets, *probs, smoothing);
    call.upload(p);
    // Accumulation reads the old gradient, so g must hold its values before compute. Otherwise the
    // graph only overwrites those elements, and the upload is limited to what the written span
    // needs.
    if (accumulate) call.upload(g);
    else call.upload_written_span(g, logical_bytes(*grad));
    set_f32(d, {loss_gradient});
    const char* compute_message = "ggml backend graph execution failed.";
    call.compute(graph, compute_message);
    // Passing g.zero_copy matters: when the view already is the caller's memory, the result must
    // not be downloaded over itself.
    return download_outputs(call, g.zero_copy, {{&g, grad->data}}, compute_message);
}

}  // namespace

}  // namespace vxg

extern "C" {

int VXGgml_CrossEntropyLossF32(float* loss_value, const VXGgmlTensorView4DDesc* probs,
                               const VXGgmlContiguousTensorDesc* target_indices, float, float label_smooth) {
    return vxg::ggml_entry("crossentropyloss",
                           [&] { return vxg::loss(loss_value, probs, target_indices, label_smooth); });
}

// Any non-zero accumulate adds to grad instead of replacing it. loss_gradient is the upstream
// factor that scales the whole result.
int VXGgml_CrossEntropyLossBackwardF32(const VXGgmlTensorView4DDesc* grad, const VXGgmlTensorView4DDesc* probs,
                                       const VXGgmlContiguousTensorDesc* target_indices, int32_t accumulate,
                                       float loss_gradient, float, float label_smooth) {
    return vxg::ggml_entry("crossentropyloss backward", [&] {
        return vxg::loss_backward(grad, probs, target_indices, accumulate != 0, loss_gradient, label_smooth);
    });
}

}  // extern "C"
