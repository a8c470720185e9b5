// Activation gradients for training: the upstream gradient times the derivative, taken
// from the activation's input (ReLU, SiLU) or output (sigmoid, tanh).
#include "graphops/elementwise.h"
#include "runtime/core/backend.h"
#include "runtime/ops/op_codes.h"
#include "runtime/ops/op_entry_common.h"

namespace vxg {

namespace {

// silu'(x) * g = sigmoid(x) * (1 + x * (1 - sigmoid(x))) * g, for backends without silu_back.
ggml_tensor* silu_grad_explicit(ggml_context* ctx, ggml_tensor* t, ggml_tensor* g, ggml_tensor* one) {
    // For x = 1 and g = 1: sigma is about 0.731, one minus sigma 0.269, times x still 0.269, plus
    // one 1.269, times sigma about 0.928. Each step is skipped once an earlier node is null, so a
    // failure comes out as a null result.
    ggml_tensor* sigma = ggml_sigmoid(ctx, t);
    // The constant is the first operand of the subtraction below, and ggml gives a result the
    // shape of its first operand, so the single element has to be spread to the shape of t.
    ggml_tensor* rep = sigma ? ggml_repeat(ctx, one, t) : nullptr;
    ggml_tensor* n = rep ? ggml_sub(ctx, rep, sigma) : nullptr;
    if (n) n = ggml_mul(ctx, t, n);
    if (n) n = ggml_add(ctx, rep, n);
    if (n) n = ggml_mul(ctx, sigma, n);
    return n ? ggml_mul(ctx, n, g) : nullptr;
}

// Returns null when a node could not be made; the caller turns that into an error. What t means
// depends on the code: the activation's input for ReLU and SiLU, its output for the other two.
ggml_tensor* activation_grad_node(ggml_context* ctx, ActivationGradOpCode code, ggml_tensor* t, ggml_tensor* g,
                                  ggml_tensor* one) {
    switch (code) {
        case ActivationGradOpCode::kRelu: {
            // The step is 1 only above zero, so an input of exactly 0 passes no gradient.
            ggml_tensor* s = ggml_step(ctx, t);
            return s ? ggml_mul(ctx, s, g) : nullptr;
        }
        case ActivationGradOpCode::kSigmoid: {
            // Computes y * (1 - y) * g from the output y: for y = 0.8 and g = 2 that is 0.2 * 0.8
            // = 0.16, then 0.32.
            ggml_tensor* rep = ggml_repeat(ctx, one, t);
            ggml_tensor* n = rep ? ggml_sub(ctx, rep, t) : nullptr;
            if (n) n = ggml_mul(ctx, t, n);
            return n ? ggml_mul(ctx, n, g) : nullptr;
        }
        case ActivationGradOpCode::kTanh: {
            // Computes (1 - y * y) * g from the output y: for y = 0.5 and g = 4 that is 0.75 * 4 =
            // 3.
            ggml_tensor* rep = ggml_repeat(ctx, one, t);
            ggml_tensor* sq = rep ? ggml_mul(ctx, t, t) : nullptr;
            ggml_tensor* n = sq ? ggml_sub(ctx, rep, sq) : nullptr;
            return n ? ggml_mul(ctx, n, g) : nullptr;
        }
        case ActivationGradOpCode::kSilu: {
            ggml_tensor* back = ggml_silu_back(ctx, g, t);
            // Support can only be asked about a node that already exists. When it is refused, the
            // node is left out of the returned expression and the graph never reaches it.
            if (back && backend_supports_op(back)) return back;
            return silu_grad_explicit(ctx, t, g, one);
        }
    }
    // The code is cast from the caller's integer unchecked, so values outside the cases above end
    // up here.
    entry_failure("Unsupported activation-grad ggml op code.");
}

// Writes the gradient product to result, plus the accumulation when has_acc is set. Without it the
// accumulation descriptor is never read and may be null.
int activation_grad(int32_t code, const TensorView4DDesc* result, const TensorView4DDesc* src,
                    const TensorView4DDesc* grad, const TensorView4DDesc* accumulation, bool has_acc) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(src, "src") || !validate_desc_ptr(grad, "grad") ||
        (has_acc && !validate_desc_ptr(accumulation, "accumulation")))
        return 0;
    // Broadcasting is not offered: every tensor must have exactly the result's shape. The null
    // checks come first because these comparisons dereference the descriptors.
    if (!same_shape(*result, *src) || !same_shape(*result, *grad) || (has_acc && !same_shape(*result, *accumulation)))
        return fail("Tensor shape mismatch passed to ggml activation grad.");
    if (!all_standard({result, src, grad}) || (has_acc && !can_map_standard_view(*accumulation)))
        return fail("Tensor layout is not supported by the ggml activation-grad Metal path.");
    call.make_context(4u << 20, "Failed to create ggml context.");
    BoundOperand r, s, g, a;
    if (has_acc) call.bind_group(true, member(*result, r), member(*src, s), member(*grad, g), member(*accumulation, a));
    else call.bind_group(true, member(*result, r), member(*src, s), member(*grad, g));
    ggml_context* ctx = call.ctx();
    ggml_tensor* one = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    if (!all_bound({&r, &s, &g}) || !one) entry_failure("Failed to allocate ggml tensors.");
    // Checked apart from the others because a is legitimately unbound when there is no
    // accumulation.
    if (has_acc && !a) entry_failure("Failed to allocate ggml accumulation tensor.");
    const char* cont_message = "Failed to create ggml contiguous activation-grad inputs.";
    // The views may have gaps between rows, so the formulas work on packed copies of both inputs.
    ggml_tensor* t = cont_or_fail(ctx, s.view(), cont_message);
    ggml_tensor* gc = cont_or_fail(ctx, g.view(), cont_message);
    ggml_tensor* dx = node_or_fail(activation_grad_node(ctx, ActivationGradOpCode(code), t, gc, one),
                                   "Failed to create ggml activation-grad node.");
    if (has_acc) {
        ggml_tensor* prev = cont_or_fail(ctx, a.view(), "Failed to create ggml contiguous accumulation input.");
        dx = node_or_fail(ggml_add(ctx, dx, prev), "Failed to create ggml activation-grad accumulation node.");
    }
    // The constant has no value while the graph is being built; the callback supplies the 1.0 that
    // the formulas rely on.
    return finish_one_graph(call, dx, r, logical_bytes(*result), false, {&s, &g, &a}, result->data,
                            {"Failed to create ggml activation-grad output copy node."},
                            [&] { set_f32(one, {1.0f}); });
}

}  // namespace

}  // namespace vxg

extern "C" int VXGgml_ActivationGradF32(int32_t op, const VXGgmlTensorView4DDesc* result,
                                        const VXGgmlTensorView4DDesc* src, const VXGgmlTensorView4DDesc* grad,
                                        const VXGgmlTensorView4DDesc* accumulation, int32_t has_accumulation) {
    return vxg::ggml_entry("activation-grad", [&] {
        return vxg::activation_grad(op, result, src, grad, accumulation, has_accumulation != 0);
    });
}
