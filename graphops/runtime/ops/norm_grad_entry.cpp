// Gradients of layer and RMS normalisation with a learned scale, accumulated into the
// caller's result, gradGamma and gradBeta.
#include "graphops/norm_rope.h"
#include "runtime/core/backend.h"
#include "runtime/ops/op_codes.h"
#include "runtime/ops/op_entry_common.h"

namespace vxg {

namespace {

// dx has the shape of the flattened source [features, rows] and dgamma is one feature row. A null
// member means that some step on the way to it failed, which norm_grad checks once for both.
struct GradNodes {
    ggml_tensor* dx = nullptr;
    ggml_tensor* dgamma = nullptr;
};

// Layer norm, explicitly (ggml has no backward for its norm operator):
// dx = (dy - mean(dy) - xhat * mean(dy * xhat)) / sqrt(var + eps), dy = adj * gamma.
GradNodes layer_norm_grad(ggml_context* ctx, ggml_tensor* a, ggml_tensor* x, ggml_tensor* gamma, ggml_tensor* eps_t,
                          float eps) {
    GradNodes out;
    // Each step below is built only if the one before it succeeded, so an early null travels down
    // to out.dx and out.dgamma. ggml_norm returns just the normalised rows, so the mean and
    // deviation that the formula needs are built again.
    ggml_tensor* xhat = ggml_norm(ctx, x, eps);
    ggml_tensor* mean = xhat ? ggml_mean(ctx, x) : nullptr;
    ggml_tensor* xc = mean ? ggml_sub(ctx, x, mean) : nullptr;
    ggml_tensor* var = xc ? ggml_mean(ctx, ggml_sqr(ctx, xc)) : nullptr;
    // eps_t has a single element, which ggml_add repeats over all rows. Its value must equal the
    // eps given to ggml_norm, or xhat and sd would belong to different deviations.
    ggml_tensor* sd = var ? ggml_sqrt(ctx, ggml_add(ctx, var, eps_t)) : nullptr;
    // Gamma differs per feature, so it has to enter before the means over the features are taken.
    // Scaling the finished dx would give another result.
    ggml_tensor* dy = sd ? ggml_mul(ctx, a, gamma) : nullptr;
    ggml_tensor* m1 = dy ? ggml_mean(ctx, dy) : nullptr;
    ggml_tensor* m2 = m1 ? ggml_mean(ctx, ggml_mul(ctx, dy, xhat)) : nullptr;
    ggml_tensor* t = m2 ? ggml_sub(ctx, ggml_sub(ctx, dy, m1), ggml_mul(ctx, xhat, m2)) : nullptr;
    out.dx = t ? ggml_div(ctx, t, sd) : nullptr;
    // This takes the plain adjoint, not dy: the output is xhat * gamma, so its derivative by gamma
    // is xhat without gamma.
    ggml_tensor* ax = out.dx ? ggml_mul(ctx, a, xhat) : nullptr;
    out.dgamma = ax ? sum_rows_to_feature_vector(ctx, ax) : nullptr;
    return out;
}

// RMS norm: ggml's backward operator where the backend runs it, else the same gradient
// explicitly, dx = (dy * C - xhat * sum(dy * xhat)) / (rms * C), clamped to +-1000.
GradNodes rms_norm_grad(ggml_context* ctx, ggml_tensor* a, ggml_tensor* x, ggml_tensor* gamma, ggml_tensor* eps_t,
                        float eps) {
    GradNodes out;
    const float c = float(x->ne[0]);
    ggml_tensor* dy = ggml_mul(ctx, a, gamma);
    // The operator is built before its support is known, because the backend is asked about a
    // concrete tensor. If it is refused, no output depends on it and it stays out of the graph.
    ggml_tensor* back = dy ? ggml_rms_norm_back(ctx, dy, x, eps) : nullptr;
    // ggml_sum_rows adds along the features, so dividing by c gives one mean square per row.
    ggml_tensor* ms = ggml_scale(ctx, ggml_sum_rows(ctx, ggml_mul(ctx, x, x)), 1.0f / c);
    ggml_tensor* rms = ms ? ggml_sqrt(ctx, ggml_add(ctx, ms, eps_t)) : nullptr;
    ggml_tensor* xhat = rms ? ggml_div(ctx, x, rms) : nullptr;
    ggml_tensor* t = xhat ? ggml_mul(ctx, a, xhat) : nullptr;
    // Built ahead of the choice below because both routes return the same dgamma.
    out.dgamma = t ? sum_rows_to_feature_vector(ctx, t) : nullptr;
    if (back && backend_supports_op(back)) {
        out.dx = back;
        return out;
    }
    // Take x = {3, 4}, dy = {1, 0} and epsilon 0. Then rms = 3.5355, xhat = {0.8485, 1.1314} and
    // the row sum is 0.8485, so w = {0.72, 0.96}. The numerator is {2 - 0.72, 0 - 0.96}, and
    // dividing by 7.0711 gives dx = {0.1810, -0.1358}.
    ggml_tensor* w = dy && xhat ? ggml_mul(ctx, xhat, ggml_sum_rows(ctx, ggml_mul(ctx, dy, xhat))) : nullptr;
    ggml_tensor* num = w ? ggml_sub(ctx, ggml_scale(ctx, dy, c), w) : nullptr;
    ggml_tensor* dx = num ? ggml_div(ctx, num, ggml_scale(ctx, rms, c)) : nullptr;
    // The clamp belongs to this route only; the operator's result above is returned as it is.
    out.dx = dx ? ggml_clamp(ctx, dx, -1000.0f, 1000.0f) : nullptr;
    return out;
}

// prev + delta copied into the view (delta reshaped to it).
void accumulate_into(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* prev, ggml_tensor* delta, ggml_tensor* view) {
    // The gradients were computed on flattened rows, so the delta must regain the four dimensions
    // of the view. The element counts have to match.
    ggml_tensor* d = ggml_reshape_4d(ctx, delta, view->ne[0], view->ne[1], view->ne[2], view->ne[3]);
    ggml_tensor* sum = d ? ggml_add(ctx, prev, d) : nullptr;
    if (!sum) entry_failure("Failed to create ggml norm-grad accumulation tensors.");
    ggml_tensor* out = node_or_fail(ggml_cpy(ctx, sum, view), "Failed to create ggml norm-grad output copy nodes.");
    ggml_set_output(out);
    ggml_build_forward_expand(graph, out);
}

int norm_grad(int32_t code, const TensorView4DDesc* result, const TensorView4DDesc* grad_gamma,
              const TensorView4DDesc* grad_beta, const TensorView4DDesc* adj, const TensorView4DDesc* x,
              const TensorView4DDesc* gamma, bool has_gb, float eps) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(grad_gamma, "gradGamma") ||
        !validate_desc_ptr(adj, "adj") || !validate_desc_ptr(x, "x") || !validate_desc_ptr(gamma, "gamma") ||
        (has_gb && !validate_desc_ptr(grad_beta, "gradBeta")))
        return 0;
    if (!same_shape(*result, *adj) || !same_shape(*result, *x)) return fail("Tensor shape mismatch passed to ggml norm grad.");
    // Serves only as a shape to compare with, one row of ne0 features; its data and the remaining
    // fields are unused placeholders.
    const TensorView4DDesc feature{nullptr, result->ne0, 1, 1, 1, 0, 0, 0, 0};
    // Equality is required rather than mere broadcasting, because dgamma and dbeta are summed over
    // all rows into a single feature row.
    if (!same_shape(*gamma, feature) || !same_shape(*grad_gamma, feature) || (has_gb && !same_shape(*grad_beta, feature)))
        return fail("gamma/gradGamma/gradBeta must match the last source dimension for ggml norm grad.");
    if (!all_standard({result, grad_gamma, adj, x, gamma}) || (has_gb && !can_map_standard_view(*grad_beta)))
        return fail("Tensor layout is not supported by the ggml norm-grad Metal path.");
    // The choice further down treats whatever is not layer norm as RMS, so other codes have to be
    // turned away before that.
    if (code != VXG_NORM_LAYER && code != VXG_NORM_RMS) return fail("Unsupported norm-grad ggml op code.");

    call.make_context(ggml_graph_overhead_custom(512, true) + (16u << 20), "Failed to create ggml context.");
    BoundOperand r, gg, ad, xx, ga, gb;
    const bool zero_copy =
        has_gb ? call.bind_group(true, member(*result, r), member(*grad_gamma, gg), member(*adj, ad), member(*x, xx),
                                 member(*gamma, ga), member(*grad_beta, gb))
               : call.bind_group(true, member(*result, r), member(*grad_gamma, gg), member(*adj, ad), member(*x, xx),
                                 member(*gamma, ga));
    ggml_context* ctx = call.ctx();
    // Created with the other tensors so that it gets storage in the same allocation; its value can
    // be written only after that.
    ggml_tensor* eps_t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    if (!all_bound({&r, &gg, &ad, &xx, &ga}) || !eps_t) entry_failure("Failed to allocate ggml tensors.");
    if (has_gb && !gb) entry_failure("Failed to allocate ggml gradBeta tensor.");
    const char* cont_message = "Failed to create ggml contiguous norm-grad inputs.";
    // The outputs are read as well, since their present contents are the starting values of the
    // accumulation.
    ggml_tensor* rc = cont_or_fail(ctx, r.view(), cont_message);
    ggml_tensor* ggc = cont_or_fail(ctx, gg.view(), cont_message);
    ggml_tensor* ac = cont_or_fail(ctx, ad.view(), cont_message);
    ggml_tensor* xc = cont_or_fail(ctx, xx.view(), cont_message);
    ggml_tensor* gac = cont_or_fail(ctx, ga.view(), cont_message);
    ggml_tensor* gbc = has_gb ? cont_or_fail(ctx, gb.view(), cont_message) : nullptr;

    const int64_t c = result->ne0, rows = row_count(*result);
    // All outer dimensions fold into one: a source of [5, 3, 2, 1] becomes [5, 6]. The gradient
    // builders then deal only with features and rows.
    ggml_tensor* a2 = ggml_reshape_2d(ctx, ac, c, rows);
    ggml_tensor* x2 = ggml_reshape_2d(ctx, xc, c, rows);
    ggml_tensor* g2 = ggml_reshape_2d(ctx, gac, c, 1);
    if (!a2 || !x2 || !g2) entry_failure("Failed to reshape ggml norm-grad tensors.");
    const GradNodes n = code == VXG_NORM_LAYER ? layer_norm_grad(ctx, a2, x2, g2, eps_t, eps)
                                               : rms_norm_grad(ctx, a2, x2, g2, eps_t, eps);
    // The bias gradient needs neither x nor gamma and is the same for both norms.
    ggml_tensor* dbeta = has_gb ? sum_rows_to_feature_vector(ctx, a2) : nullptr;
    if (!n.dx || !n.dgamma || (has_gb && !dbeta)) entry_failure("Failed to create ggml norm-grad intermediate tensors.");

    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 512, false);
    if (!graph) entry_failure("Failed to create ggml graph.");
    accumulate_into(ctx, graph, rc, n.dx, r.view());
    accumulate_into(ctx, graph, ggc, n.dgamma, gg.view());
    if (has_gb) accumulate_into(ctx, graph, gbc, dbeta, gb.view());
    call.alloc_buffer("Failed to allocate ggml backend buffer.");
    // Results are uploaded along with the inputs because old values are added to. gb is unbound
    // without a beta gradient and is skipped.
    for (const BoundOperand* op : {&r, &gg, &ad, &xx, &ga, &gb}) {
        if (*op) call.upload(*op);
    }
    set_f32(eps_t, {eps});
    const char* compute_message = "ggml backend graph execution failed.";
    call.compute(graph, compute_message);
    // grad_beta may be null when has_gb is false, so its data is read only behind the flag.
    return download_outputs(call, zero_copy, {{&r, result->data}, {&gg, grad_gamma->data}, {&gb, has_gb ? grad_beta->data : nullptr}},
                            compute_message);
}

}  // namespace

}  // namespace vxg

// A zero has_grad_beta leaves out the bias gradient altogether, and grad_beta may then be null.
extern "C" int VXGgml_NormGradF32(int32_t op, const VXGgmlTensorView4DDesc* result,
                                  const VXGgmlTensorView4DDesc* grad_gamma, const VXGgmlTensorView4DDesc* grad_beta,
                                  const VXGgmlTensorView4DDesc* adj, const VXGgmlTensorView4DDesc* x,
                                  const VXGgmlTensorView4DDesc* gamma, int32_t has_grad_beta, float eps) {
    return vxg::ggml_entry("norm-grad", [&] {
        return vxg::norm_grad(op, result, grad_gamma, grad_beta, adj, x, gamma, has_grad_beta != 0, eps);
    });
}
