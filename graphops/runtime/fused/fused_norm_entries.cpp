// Fused blocks around one normalisation or one projection: norm then projection, projection
// added to the residual (plan-capable), norm added to the residual, and the per-layer-
// embedding block.
#include "graphops/fused_blocks.h"
#include "runtime/core/entry.h"
#include "runtime/fused/fused_block_framework.h"
#include "runtime/fused/fused_block_graph.h"
#include "runtime/bonsai/hadamard_transform.h"

namespace vxg {

namespace {

bool norm_set(const float* norm, int count) { return norm && count >= 1; }

// Computes result = W . (scaled RMS norm of input) in one graph. The other entry bodies here
// follow the same path: check descriptors, create the context, bind views and weights, build
// nodes, allocate, upload, compute, hand back. The checks come before make_context, so a rejected
// call has built nothing.
int rms_norm_matmul(const TensorView2DDesc* result, const TensorView2DDesc* input, const float* norm, int count,
                    const QuantizedWeightDesc& w, float eps) {
    FusedCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(input, "input")) return 0;
    if (!norm_set(norm, count)) return fail("Invalid norm weight data.");
    if (!weight_desc_set(w)) return fail("Invalid quantized weight descriptor for fused rms_norm_matmul.");
    if (result->rows != input->rows) return fail("Size mismatch: result.dim0 != input.dim0 in fused rms_norm_matmul.");
    // A weight maps ne0 features to ne1: an 8 x 512 input with w.ne0 = 512 and w.ne1 = 1024 needs
    // count = 512 and an 8 x 1024 result.
    if (count != input->cols || w.ne0 != input->cols || w.ne1 != result->cols)
        return fail("Size mismatch: norm or weight dims don't match in fused rms_norm_matmul.");
    if (!weight_desc_usable(w)) return fail("Unsupported quantized weight type or byte size for fused rms_norm_matmul.");

    call.make_context(2u << 20, "Failed to create ggml context for fused rms_norm_matmul.");
    BoundOperand r, x;
    // The first list holds the views the graph writes, the second those it only reads.
    call.bind_views({{result, &r}}, {{input, &x}}, can_map_standard_view(*input));
    const char* tensors = "Failed to allocate ggml tensors for fused rms_norm_matmul.";
    const BoundWeight g = call.bind_vector(norm, count, tensors);
    const BoundWeight wt = call.bind_weight(w, tensors);
    if (!r || !x) return fail(tensors);

    BonsaiGraphScope scope;
    ggml_tensor* p = weight_product(call.ctx(), wt, rms_norm_scaled(call.ctx(), x.view(), eps, g.tensor));
    if (!p) return fail("Failed to create ggml output copy node for fused rms_norm_matmul.");
    ggml_cgraph* graph = call.output_graph(p, r.view(), "Failed to create ggml output copy node for fused rms_norm_matmul.",
                                           "Failed to create ggml graph for fused rms_norm_matmul.");
    // Allocation precedes the uploads, because tensors that are not mapped onto host memory get
    // their storage here.
    if (!call.allocate(graph, false)) return fail("Failed to allocate backend buffer for fused rms_norm_matmul.");

    // The graph overwrites result without reading its old values, so r goes through
    // upload_written_span with the view's logical size, whereas the operand x gets a plain upload.
    call.upload_written_span(r, logical_bytes(*result));
    call.upload(x);
    call.upload_weights({&wt, &g}, "fused rms_norm_matmul");
    call.compute(graph, "Graph execution failed for fused rms_norm_matmul.");
    return call.hand_back(r, result->data);
}

// Computes residual += W . input. Outside plan mode the graph is computed here and handed back to
// residual's memory; in plan mode it is only built, allocated and uploaded, and goes to the caller
// through plan_out.
int matmul_add(const TensorView2DDesc* residual, const TensorView2DDesc* input, const QuantizedWeightDesc& w,
               int degree, void** plan_out) {
    FusedCall call;
    if (!call.begin()) return 0;
    // Plan mode depends on plan_out as well as on degree: with a null plan_out the call computes
    // at once whatever the degree, and with plan_out set, degree 0 still plans when the global
    // degree is 2.
    const bool plan = fused_plan_mode(degree, plan_out);
    FfnTpPending* rec = nullptr;
    if (plan) {
        *plan_out = nullptr;
        // The rank's previous record is emptied before the new arguments are checked, so a call
        // that fails a check also drops the earlier plan of this rank, and pointers into it are
        // dead. Because of the null store above, such a call leaves the caller with a null plan.
        rec = &active_pending(g_mmadd_tp);
        rec->reset();
    }
    if (!validate_desc_ptr(residual, "residual") || !validate_desc_ptr(input, "input")) return 0;
    if (!weight_desc_set(w)) return fail("Invalid quantized weight descriptor for fused matmul_add.");
    if (residual->rows != input->rows) return fail("Size mismatch: residual.dim0 != input.dim0 in fused matmul_add.");
    if (w.ne0 != input->cols || w.ne1 != residual->cols)
        return fail("Size mismatch: quantized weight dims don't match in fused matmul_add.");
    if (!weight_desc_usable(w)) return fail("Unsupported quantized weight type or byte size for fused matmul_add.");

    call.make_context(2u << 20, "Failed to create ggml context for fused matmul_add.");
    BoundOperand r, x;
    call.bind_views({{residual, &r}}, {{input, &x}}, can_map_standard_view(*input));
    const char* tensors = "Failed to allocate ggml tensors for fused matmul_add.";
    const BoundWeight wt = call.bind_weight(w, tensors);
    if (!r || !x) return fail(tensors);

    // Opened before weight_product and kept until the function returns, so it spans building,
    // allocation and compute.
    BonsaiGraphScope scope;
    ggml_tensor* p = weight_product(call.ctx(), wt, x.view());
    ggml_tensor* sum = p ? ggml_add(call.ctx(), p, r.view()) : nullptr;
    if (!sum) return fail("Failed to create ggml output copy node for fused matmul_add.");
    // sum is a node of its own and is copied into r's view only afterwards, so residual can be
    // both operand and destination.
    ggml_cgraph* graph = call.output_graph(sum, r.view(), "Failed to create ggml output copy node for fused matmul_add.",
                                           "Failed to create ggml graph for fused matmul_add.");
    if (!call.allocate(graph, false)) return fail("Failed to allocate backend buffer for fused matmul_add.");

    // residual is an operand of the add, so its contents must be uploaded, unlike those of result
    // in rms_norm_matmul.
    call.upload(r);
    call.upload(x);
    call.upload_weight(wt, "fused matmul_add");
    // No compute is issued on this branch. Besides the graph, finish_plan receives p, the product
    // before the residual is added, and the record in g_mmadd_tp, which outlives this call.
    if (plan) return finish_plan(call, *rec, graph, p, r, residual->data, plan_out);
    call.compute(graph, "Graph execution failed for fused matmul_add.");
    return call.hand_back(r, residual->data);
}

// Computes residual += scaled RMS norm of input. There is no projection, so the two views must
// agree in rows and cols, and count must equal that width: a 4 x 512 pair needs 512 norm weights.
int rms_norm_residual_add(const TensorView2DDesc* residual, const TensorView2DDesc* input, const float* norm,
                          int count, float eps) {
    FusedCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(residual, "residual") || !validate_desc_ptr(input, "input")) return 0;
    if (!norm_set(norm, count)) return fail("fused_rms_norm_add: invalid norm weight.");
    if (residual->rows != input->rows || residual->cols != input->cols)
        return fail("fused_rms_norm_add: residual/input shape mismatch.");
    if (count != residual->cols) return fail("fused_rms_norm_add: norm_weight_count != hidden.");

    call.make_context(1u << 20, "fused_rms_norm_add: failed to create ggml context.");
    BoundOperand r, x;
    // The mapping flag covers both views here: one that cannot be mapped turns it off for the
    // pair.
    call.bind_views({{residual, &r}}, {{input, &x}}, can_map_standard_view(*input) && can_map_standard_view(*residual));
    const char* tensors = "fused_rms_norm_add: failed to allocate ggml tensors.";
    const BoundWeight g = call.bind_vector(norm, count, tensors);
    if (!r || !x) return fail(tensors);

    ggml_tensor* n = rms_norm_scaled(call.ctx(), x.view(), eps, g.tensor);
    ggml_tensor* sum = n ? ggml_add(call.ctx(), n, r.view()) : nullptr;
    if (!sum) return fail("fused_rms_norm_add: failed to create output cpy node.");
    ggml_cgraph* graph = call.output_graph(sum, r.view(), "fused_rms_norm_add: failed to create output cpy node.",
                                           "fused_rms_norm_add: failed to create output cpy node.");
    if (!call.allocate(graph, false)) return fail("fused_rms_norm_add: failed to allocate backend buffer.");

    call.upload(r);
    call.upload(x);
    call.upload_weight(g, "fused_rms_norm_add");
    call.compute(graph, "fused_rms_norm_add: graph execution failed.");
    return call.hand_back(r, residual->data);
}

// W . x with F32 accumulation.
ggml_tensor* precise_product(ggml_context* ctx, const BoundWeight& w, ggml_tensor* x) {
    // A null x gives a null product, so ple_block can pass in the outcome of a failed step without
    // testing it.
    ggml_tensor* p = x ? ggml_mul_mat(ctx, w.tensor, x) : nullptr;
    if (p) ggml_prec_set_acc(p, GGML_PREC_F32);
    return p;
}

// Gates the per-layer input with the residual stream: gate maps residual to ple's width, GELU is
// applied, the product with ple is taken element by element, proj maps back to hidden, and the
// normalised outcome is added to residual.
int ple_block(const TensorView2DDesc* residual, const TensorView2DDesc* ple, const QuantizedWeightDesc& gate,
              const QuantizedWeightDesc& proj, const float* norm, int count, float eps) {
    FusedCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(residual, "residual") || !validate_desc_ptr(ple, "per_layer_input")) return 0;
    if (!norm_set(norm, count)) return fail("fused_ple: invalid post-norm weight.");
    if (!weight_desc_set(gate) || !weight_desc_set(proj)) return fail("fused_ple: invalid weight descriptor.");
    if (ple->rows != residual->rows) return fail("fused_ple: per_layer_input row count mismatch.");
    const int64_t hidden = residual->cols;
    // With hidden = 2048 and ple 256 wide, gate must map 2048 to 256, proj 256 to 2048, and count
    // must be 2048; the elementwise product relies on gate.ne1 equalling ple's cols.
    if (gate.ne0 != hidden || proj.ne1 != hidden || count != hidden || gate.ne1 != ple->cols || proj.ne0 != ple->cols)
        return fail("fused_ple: weight shape mismatch.");
    if (!weight_desc_usable(gate) || !weight_desc_usable(proj))
        return fail("fused_ple: unsupported weight type or byte size.");

    call.make_context(2u << 20, "fused_ple: failed to create ggml context.");
    BoundOperand r, e;
    call.bind_views({{residual, &r}}, {{ple, &e}}, can_map_standard_view(*residual) && can_map_standard_view(*ple));
    const char* tensors = "fused_ple: failed to allocate ggml tensors.";
    const BoundWeight wg = call.bind_weight(gate, tensors);
    const BoundWeight wp = call.bind_weight(proj, tensors);
    const BoundWeight g = call.bind_vector(norm, count, tensors);
    if (!r || !e) return fail(tensors);

    ggml_context* ctx = call.ctx();
    ggml_tensor* act = precise_product(ctx, wg, r.view());
    act = act ? ggml_gelu(ctx, act) : nullptr;
    act = act ? ggml_mul(ctx, act, e.view()) : nullptr;
    ggml_tensor* n = rms_norm_scaled(ctx, precise_product(ctx, wp, act), eps, g.tensor);
    // r.view() is read twice, by the gate and by this add, so the copy into it has to wait for the
    // finished sum.
    ggml_tensor* sum = n ? ggml_add(ctx, n, r.view()) : nullptr;
    if (!sum) return fail("fused_ple: failed to create output cpy node.");
    ggml_cgraph* graph =
        call.output_graph(sum, r.view(), "fused_ple: failed to create output cpy node.", "fused_ple: failed to create output cpy node.");
    if (!call.allocate(graph, false)) return fail("fused_ple: failed to allocate backend buffer.");

    call.upload(r);
    call.upload(e);
    call.upload_weights({&wg, &wp, &g}, "fused_ple");
    call.compute(graph, "fused_ple: graph execution failed.");
    return call.hand_back(r, residual->data);
}

}  // namespace

}  // namespace vxg

extern "C" {

// caller_weight packs the loose weight arguments into one descriptor; it takes the byte count
// last, while this signature puts weight_bytes after eps.
int VXGgml_FusedRmsNormMatMulQuantF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* input,
                                      const float* norm_weight, int norm_count, const void* weight, int weight_type,
                                      int64_t weight_ne0, int64_t weight_ne1, float eps, uint64_t weight_bytes) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused rms_norm_matmul."}, 0, [&] {
        return rms_norm_matmul(result, input, norm_weight, norm_count,
                               caller_weight(weight, weight_type, weight_ne0, weight_ne1, weight_bytes), eps);
    });
}

// tp_degree and plan_out pass straight through, and a null plan_out means immediate compute. A
// plan left pending can be freed with VXGgml_ReleaseFusedMatmulAddTpGraphs.
int VXGgml_FusedMatMulQuantAddF32(const VXGgmlTensorView2DDesc* residual, const VXGgmlTensorView2DDesc* input,
                                  const void* weight, int weight_type, int64_t weight_ne0, int64_t weight_ne1,
                                  uint64_t weight_bytes, int tp_degree, void** plan_out) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused matmul_add."}, 0, [&] {
        return matmul_add(residual, input, caller_weight(weight, weight_type, weight_ne0, weight_ne1, weight_bytes),
                          tp_degree, plan_out);
    });
}

int VXGgml_FusedRmsNormResidualAddF32(const VXGgmlTensorView2DDesc* residual, const VXGgmlTensorView2DDesc* input,
                                      const float* norm_weight, int norm_count, float eps) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused rms_norm residual add."}, 0,
                         [&] { return rms_norm_residual_add(residual, input, norm_weight, norm_count, eps); });
}

int VXGgml_FusedPleBlockQuantF32(const VXGgmlTensorView2DDesc* residual, const VXGgmlTensorView2DDesc* per_layer_input,
                                 const void* gate, int gate_type, int64_t gate_ne0, int64_t gate_ne1,
                                 uint64_t gate_bytes, const void* proj, int proj_type, int64_t proj_ne0,
                                 int64_t proj_ne1, uint64_t proj_bytes, const float* post_norm_weight,
                                 int post_norm_count, float eps) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused PLE block."}, 0, [&] {
        return ple_block(residual, per_layer_input, caller_weight(gate, gate_type, gate_ne0, gate_ne1, gate_bytes),
                         caller_weight(proj, proj_type, proj_ne0, proj_ne1, proj_bytes), post_norm_weight,
                         post_norm_count, eps);
    });
}

}  // extern "C"
