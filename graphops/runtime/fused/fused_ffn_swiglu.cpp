// residual += Wdown . swiglu(Wgate_up . (rms_norm(input) * g)), in row slabs or as a
// tensor-parallel plan whose ranks each hold a share of the hidden FFN features.
#include "runtime/fused/fused_ffn_swiglu.h"

#include "graphops/fused_blocks.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/fused/ffn_graph_budget.h"
#include "runtime/fused/fused_block_framework.h"
#include "runtime/fused/fused_block_graph.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg {

namespace {

const GatedFfnWords kSwiGLUWords{"fused_ffn_swiglu: invalid norm weight.",
                                 "fused_ffn_swiglu: invalid gate_up weight descriptor.",
                                 "fused_ffn_swiglu: invalid down weight descriptor.",
                                 "fused_ffn_swiglu: residual shape mismatch.",
                                 "fused_ffn_swiglu: norm_weight_count != hidden.",
                                 "fused_ffn_swiglu: gate_up.ne0 != hidden.",
                                 "fused_ffn_swiglu: gate_up.ne1 != 2*half_dim.",
                                 "fused_ffn_swiglu: down weight shape mismatch.",
                                 "fused_ffn_swiglu: unsupported weight type or byte size."};

// Runs the block over all the rows it is given, either computing at once or leaving a plan for the
// executor. alloc_failed separates a lack of graph memory from other failures, which also return
// 0; it is cleared on entry so that an earlier slab's result cannot linger.
int ffn_swiglu_slab(const FusedFfnArgs& a, int degree, void** plan_out, bool& alloc_failed) {
    alloc_failed = false;
    FusedCall call;
    if (!call.begin()) return 0;
    const bool plan = fused_plan_mode(degree, plan_out);
    FfnTpPending* rec = nullptr;
    // The plan output is nulled and the pending record emptied before the arguments are checked,
    // so a call refused below leaves neither an old plan pointer nor an old graph behind.
    if (plan) {
        *plan_out = nullptr;
        rec = &active_pending(g_ffn_tp);
        rec->reset();
    }
    if (!validate_desc_ptr(a.residual, "residual") || !validate_desc_ptr(a.input, "input")) return 0;
    const TensorView2DDesc& res = *a.residual;
    const TensorView2DDesc& in = *a.input;
    if (!check_gated_ffn(kSwiGLUWords, a.shape, in.rows == res.rows && in.cols == res.cols, res.cols)) return 0;

    call.make_context(4u << 20, "fused_ffn_swiglu: failed to create ggml context.");
    BoundOperand r, x;
    call.bind_views({{&res, &r}}, {{&in, &x}}, can_map_standard_view(in) && can_map_standard_view(res));
    const char* tensors = "fused_ffn_swiglu: failed to allocate ggml tensors.";
    const GatedFfnWeights w = bind_gated_ffn(call, a.shape, tensors);
    if (!r || !x) return fail(tensors);

    ggml_context* ctx = call.ctx();
    BonsaiGraphScope scope;
    ggml_tensor* n = rms_norm_scaled(ctx, ggml_cont(ctx, x.view()), a.eps, w.norm.tensor);
    ggml_tensor* d = gated_ffn(ctx, w.gate_up, w.down, n, a.shape.half_dim, false);
    // d stays a node apart from the sum because plan mode adds it up across ranks, and the
    // residual must enter once, after that. With a residual of 5 and shares of 1 and 2, each rank
    // ends at 5 + 3 = 8; cutting after the sum would add 6 and 7 and give 13.
    ggml_tensor* sum = d ? ggml_add(ctx, ggml_cont(ctx, r.view()), d) : nullptr;
    if (!sum) return fail("fused_ffn_swiglu: failed to create output cpy node.");
    ggml_set_output(r.binding.base);
    ggml_cgraph* graph = call.output_graph(sum, r.view(), "fused_ffn_swiglu: failed to create output cpy node.",
                                           "fused_ffn_swiglu: failed to create graph.");
    // A plan's graph outlives this call, so it needs a buffer of its own that can move into the
    // record. Memory from the rank's reusable allocator could be taken over by the next call.
    if (!call.allocate(graph, !plan)) {
        alloc_failed = true;
        return fail("fused_ffn_swiglu: failed to allocate backend buffer.");
    }

    host_read_barrier();
    call.upload(r);
    call.upload(x);
    call.upload_weights({&w.gate_up, &w.down, &w.norm}, "fused_ffn_swiglu");
    // Nothing has been computed at this point, but the inputs and weights are already uploaded.
    // The result reaches res.data only when the plan is executed, so the caller must keep the
    // residual's memory alive until then.
    if (plan) return finish_plan(call, *rec, graph, d, r, res.data, plan_out);
    call.compute(graph, "fused_ffn_swiglu: graph execution failed.");
    return call.hand_back(r, res.data);
}

}  // namespace

// Cuts a direct call into row slabs to hold graph memory to the budget. The norm, the products and
// the gate work on each row by itself, so slabs can run one after another. Plans stay whole, since
// one record holds one graph. Single rows, null views and sizes below 1 also go through uncut,
// which leaves the error reporting to ffn_swiglu_slab.
int fused_ffn_swiglu_budgeted(const FusedFfnArgs& a, int degree, void** plan_out, uint64_t budget) {
    const bool slabs = !fused_plan_mode(degree, plan_out) && a.shape.half_dim >= 1 && a.input && a.residual &&
                       a.input->rows >= 2 && a.input->cols >= 1;
    bool alloc_failed = false;
    if (!slabs) return ffn_swiglu_slab(a, degree, plan_out, alloc_failed);
    // Slices take their spans from the strides, so the views must hold as the caller gave
    // them before any is cut.
    if (!ensure_backend() || !validate_desc_ptr(a.residual, "residual") || !validate_desc_ptr(a.input, "input"))
        return 0;
    const int64_t rows = a.input->rows;
    const int64_t per_slab = ffn_rows_per_slab(budget, a.input->cols, a.shape.half_dim, rows);
    // Each slab updates its own rows of the residual in place, so rows already finished must not
    // be run again: their FFN result would be added twice.
    return run_ffn_row_slabs(rows, per_slab, [&](int64_t first, int64_t n, bool& failed) {
        FusedFfnArgs part = a;
        const TensorView2DDesc res = slice_rows_2d(*a.residual, int(first), int(n));
        const TensorView2DDesc in = slice_rows_2d(*a.input, int(first), int(n));
        // part points at descriptors local to this lambda, which is enough because the slab call
        // computes before it returns and keeps no plan.
        part.residual = &res;
        part.input = &in;
        // Degree 1 with a null plan output makes the slab compute directly, even when a global
        // tensor-parallel degree is set.
        return ffn_swiglu_slab(part, 1, nullptr, failed);
    });
}

}  // namespace vxg

// With a plan output and a degree above 1, half_dim is this rank's share: two ranks splitting 64
// hidden features each pass 32, with gate_up_ne1 64 and down_ne0 32. The view widths and the norm
// count stay whole.
extern "C" int VXGgml_FusedFFNSwiGLUQuantF32(const VXGgmlTensorView2DDesc* residual,
                                             const VXGgmlTensorView2DDesc* input, const float* norm_weight,
                                             int norm_count, const void* gate_up, int gate_up_type,
                                             int64_t gate_up_ne0, int64_t gate_up_ne1, float eps,
                                             uint64_t gate_up_bytes, const void* down, int down_type,
                                             int64_t down_ne0, int64_t down_ne1, uint64_t down_bytes,
                                             int64_t half_dim, int tp_degree, void** plan_out) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in fused FFN swiGLU."}, 0,
                              [&] {
                                  vxg::FusedFfnArgs a;
                                  a.residual = residual;
                                  a.input = input;
                                  a.shape = {norm_weight, norm_count,
                                             vxg::caller_weight(gate_up, gate_up_type, gate_up_ne0, gate_up_ne1,
                                                                gate_up_bytes),
                                             vxg::caller_weight(down, down_type, down_ne0, down_ne1, down_bytes),
                                             half_dim};
                                  a.eps = eps;
                                  // The budget is asked for on each call and passed in as an
                                  // argument, so fused_ffn_swiglu_budgeted can be run with any
                                  // other limit.
                                  return vxg::fused_ffn_swiglu_budgeted(a, tp_degree, plan_out,
                                                                        vxg::ffn_graph_budget_bytes());
                              });
}
