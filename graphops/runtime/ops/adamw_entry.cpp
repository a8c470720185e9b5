// One AdamW step on caller memory: weight, m and v updated in place, gradient zeroed.
#include <cmath>

#include "graphops/training.h"
#include "runtime/graph/compute.h"
#include "runtime/ops/op_entry_common.h"

namespace vxg {

namespace {

// Mind the argument order: v comes before m and beta2 before beta1, the reverse of what the ggml
// call below takes. Swapped arguments would compile without complaint.
int adam(const ContiguousTensorDesc* weight, const ContiguousTensorDesc* gradient, const ContiguousTensorDesc* v,
         const ContiguousTensorDesc* m, int32_t step, float grad_scale, float lr, float clamp_limit, float wd,
         float beta2, float beta1, float eps) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(weight, "weight") || !validate_desc_ptr(gradient, "gradient") || !validate_desc_ptr(v, "v") ||
        !validate_desc_ptr(m, "m"))
        return 0;
    // The update is element by element over flat arrays, so only the counts have to agree.
    if (gradient->count != weight->count || v->count != weight->count || m->count != weight->count)
        return fail("Tensor shape mismatch passed to ggml adam.");
    // Step 0 makes both bias corrections infinite, and a negative or NaN limit clamps
    // nothing sensible: both would write inf or NaN into the caller's weights.
    if (step < 1) return fail("step must be at least 1 for ggml adam.");
    // Written as a negated comparison because NaN fails every comparison and is rejected this way
    // too. A limit of 0 passes and reduces the gradient to zero.
    if (!(clamp_limit >= 0.0f)) return fail("clampLimit must not be negative or NaN for ggml adam.");
    call.make_context(4u << 20, "Failed to create ggml context.");
    BoundOperand w, g, vv, mm;
    const bool zero_copy = call.bind_group(true, member(*weight, w), member(*gradient, g), member(*v, vv), member(*m, mm));
    ggml_context* ctx = call.ctx();
    ggml_tensor* params = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 7);
    if (!all_bound({&w, &g, &vv, &mm}) || !params) entry_failure("Failed to allocate ggml tensors for adam.");
    ggml_tensor* gs = g.view();
    // Scaling comes before clamping, so the limit applies to the scaled gradient: 10 with scale
    // 0.5 and limit 1 becomes 5, then 1. A scale of exactly 1 saves the node.
    if (grad_scale != 1.0f) gs = node_or_fail(ggml_scale(ctx, gs, grad_scale), "Failed to create ggml adam grad scaling node.");
    gs = node_or_fail(ggml_clamp(ctx, gs, -clamp_limit, clamp_limit), "Failed to create ggml adam clamp node.");
    const double t = double(step);
    // ggml expects exactly these seven values in this order. The last two are the bias
    // corrections: beta1 = 0.9 gives 10 at step 1 and about 5.26 at step 2. They are computed in
    // double because 1 - beta^t loses digits when beta is close to 1.
    const std::vector<float> values = {lr, beta1, beta2, eps, wd, float(1.0 / (1.0 - std::pow(double(beta1), t))),
                                       float(1.0 / (1.0 - std::pow(double(beta2), t)))};
    // ggml asserts that the weight is marked as a parameter before it builds the optimizer node.
    ggml_set_param(w.view());
    ggml_tensor* out = node_or_fail(ggml_opt_step_adamw(ctx, w.view(), gs, mm.view(), vv.view(), params),
                                    "Failed to create ggml adamw optimizer node.");
    ggml_cgraph* graph = ggml_new_graph(ctx);
    if (!graph) entry_failure("Failed to create ggml graph.");
    // The node is a view of the weight and updates m and v as a side effect, so expanding this one
    // output covers all three.
    ggml_build_forward_expand(graph, out);
    call.alloc_buffer("Failed to allocate ggml backend buffer.");
    // Uploads need the buffer allocated above and must finish before the compute call reads them.
    for (const BoundOperand* op : {&w, &g, &vv, &mm}) call.upload(*op);
    set_f32(params, values);
    const char* compute_message = "ggml backend graph execution failed.";
    call.compute(graph, compute_message);
    {
        // The two calls below return no status, so failures are noticed through the count of
        // logged errors.
        ErrorCountCheck check;
        // The step has to be complete before the gradient it reads is cleared.
        ggml_backend_synchronize(call.backend());
        // The next accumulation into the gradient starts from zero.
        ggml_backend_tensor_memset(g.binding.base, 0, 0, size_t(g.binding.bytes));
        if (check.errors_logged()) entry_failure(compute_message);
    }
    // The gradient is listed with the updated tensors so that its zeros reach the caller's memory
    // as well.
    return download_outputs(call, zero_copy, {{&w, weight->data}, {&mm, m->data}, {&vv, v->data}, {&g, gradient->data}},
                            compute_message);
}

}  // namespace

}  // namespace vxg

extern "C" int VXGgml_AdamF32(const VXGgmlContiguousTensorDesc* weight, const VXGgmlContiguousTensorDesc* gradient,
                              const VXGgmlContiguousTensorDesc* v, const VXGgmlContiguousTensorDesc* m, int32_t step,
                              float grad_scale, float learning_rate, float clamp_limit, float weight_decay, float beta2,
                              float beta1, float eps) {
    return vxg::ggml_entry("adam", [&] {
        return vxg::adam(weight, gradient, v, m, step, grad_scale, learning_rate, clamp_limit, weight_decay, beta2, beta1,
                         eps);
    });
}
