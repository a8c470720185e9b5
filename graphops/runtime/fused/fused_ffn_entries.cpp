// The feed-forward block without residual, and the attention output projection followed
// by the feed-forward block; both reuse the rank's graph allocator.
#include "graphops/fused_blocks.h"
#include "runtime/core/entry.h"
#include "runtime/fused/fused_block_framework.h"
#include "runtime/fused/fused_block_graph.h"
#include "runtime/fused/fused_gated_ffn.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg {

namespace {

// The texts are matched to the checks by position, so their order must stay that of the
// GatedFfnWords members, or a failed check reports the wrong cause.
const GatedFfnWords kActWords{"fused_ffn_act: invalid norm weight.",
                              "fused_ffn_act: invalid gate_up weight descriptor.",
                              "fused_ffn_act: invalid down weight descriptor.",
                              "fused_ffn_act: output shape mismatch.",
                              "fused_ffn_act: norm_weight_count != hidden.",
                              "fused_ffn_act: gate_up.ne0 != hidden.",
                              "fused_ffn_act: gate_up.ne1 != 2*half_dim.",
                              "fused_ffn_act: down weight shape mismatch.",
                              "fused_ffn_act: unsupported weight type or byte size."};

const GatedFfnWords kOutProjWords{"fused_outproj_ffn: invalid norm weight.",
                                  "fused_outproj_ffn: invalid gate_up weight descriptor.",
                                  "fused_outproj_ffn: invalid down weight descriptor.",
                                  "fused_outproj_ffn: residual/input shape mismatch.",
                                  "fused_outproj_ffn: norm_weight_count != hidden.",
                                  "fused_outproj_ffn: gate_up.ne0 != hidden.",
                                  "fused_outproj_ffn: gate_up.ne1 != 2*half_dim.",
                                  "fused_outproj_ffn: down weight shape mismatch.",
                                  "fused_outproj_ffn: unsupported weight type or byte size."};

// Writes the down projection of the gated, normalised input to output, with no residual added.
// Checks come first, then binding, graph building, allocation, uploads and compute. That order
// matters because graph tensors have no memory to upload into until allocate has run. A failed
// check returns 0 before any graph is built.
int ffn_act_project(const TensorView2DDesc* output, const TensorView2DDesc* input, const GatedFfnShape& s, float eps,
                    int activation) {
    FusedCall call;
    if (!call.begin()) return 0;
    // Both descriptors must pass before the shape check below, which reads rows and cols through
    // the two pointers.
    if (!validate_desc_ptr(output, "output") || !validate_desc_ptr(input, "input")) return 0;
    if (!check_gated_ffn(kActWords, s, input->rows == output->rows && input->cols == output->cols, output->cols))
        return 0;

    call.make_context(4u << 20, "fused_ffn_act: failed to create ggml context.");
    BoundOperand o, x;
    // One view that cannot be mapped puts both on the copying path, since bind_views takes all
    // views zero-copy or none.
    call.bind_views({{output, &o}}, {{input, &x}}, can_map_standard_view(*input) && can_map_standard_view(*output));
    const char* tensors = "fused_ffn_act: failed to allocate ggml tensors.";
    const GatedFfnWeights w = bind_gated_ffn(call, s, tensors);
    if (!o || !x) return fail(tensors);

    ggml_context* ctx = call.ctx();
    BonsaiGraphScope scope;
    // ggml_cont packs the rows into a graph tensor first, so the norm reads dense data whatever
    // the caller's stride.
    ggml_tensor* n = rms_norm_scaled(ctx, ggml_cont(ctx, x.view()), eps, w.norm.tensor);
    // Activation 1 picks GEGLU; every other value, 0 included, gives SwiGLU.
    ggml_tensor* d = gated_ffn(ctx, w.gate_up, w.down, n, s.half_dim, activation == 1);
    if (!d) return fail("fused_ffn_act: failed to create output cpy node.");
    // The output flag keeps the graph allocator from giving this tensor's memory to another node
    // before the result is read back.
    ggml_set_output(o.binding.base);
    ggml_cgraph* graph = call.output_graph(d, o.view(), "fused_ffn_act: failed to create output cpy node.",
                                           "fused_ffn_act: failed to create graph.");
    if (!call.allocate(graph, true)) return fail("fused_ffn_act: failed to allocate backend buffer.");

    // The reusable allocator can hand out memory that an earlier graph used, so the barrier has to
    // come before the uploads write there.
    host_read_barrier();
    // The graph writes the output elements and reads none of them, so this view does not take the
    // plain upload that outproj_ffn needs for its residual.
    call.upload_written_span(o, logical_bytes(*output));
    call.upload(x);
    call.upload_weights({&w.gate_up, &w.down, &w.norm}, "fused_ffn_act");
    call.compute(graph, "fused_ffn_act: graph execution failed.");
    return call.hand_back(o, output->data);
}

// Computes h = Wo . input + residual and then writes h + ffn(h) over the residual, in one graph,
// so h never travels back to the host. The gate is SwiGLU. The input may be wider or narrower than
// the residual: with input rows of 128 and residual rows of 64, Wo needs ne0 128 and ne1 64.
int outproj_ffn(const TensorView2DDesc* residual, const TensorView2DDesc* input, const QuantizedWeightDesc& wo,
                const GatedFfnShape& s, float eps) {
    FusedCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(residual, "residual") || !validate_desc_ptr(input, "input")) return 0;
    // The out projection maps input features onto the residual's.
    if (!weight_desc_set(wo)) return fail("fused_outproj_ffn: invalid out_proj weight descriptor.");
    // An unsupported type or a byte size that does not fit the dimensions is reported with the
    // same text as a wrong shape.
    if (wo.ne0 != input->cols || wo.ne1 != residual->cols || !weight_desc_usable(wo))
        return fail("fused_outproj_ffn: out_proj weight shape mismatch.");
    // Only the row counts are compared here, because the out_proj check has already tied each
    // view's width to one side of Wo.
    if (!check_gated_ffn(kOutProjWords, s, input->rows == residual->rows, residual->cols)) return 0;

    call.make_context(4u << 20, "fused_outproj_ffn: context failed.");
    BoundOperand r, x;
    call.bind_views({{residual, &r}}, {{input, &x}},
                    can_map_standard_view(*input) && can_map_standard_view(*residual));
    const char* tensors = "fused_outproj_ffn: tensor alloc failed.";
    const BoundWeight o = call.bind_weight(wo, tensors);
    const GatedFfnWeights w = bind_gated_ffn(call, s, tensors);
    if (!r || !x) return fail(tensors);

    ggml_context* ctx = call.ctx();
    BonsaiGraphScope scope;
    ggml_tensor* proj = weight_product(ctx, o, x.view());
    // h has two readers, the norm and the final add. It is a node of its own, and the residual's
    // memory is overwritten only by the copy that ends the graph.
    ggml_tensor* h = proj ? ggml_add(ctx, proj, r.view()) : nullptr;
    ggml_tensor* d = gated_ffn(ctx, w.gate_up, w.down, rms_norm_scaled(ctx, h, eps, w.norm.tensor), s.half_dim, false);
    ggml_tensor* sum = d ? ggml_add(ctx, h, d) : nullptr;
    // A null from any step above arrives here as a null sum, so this one test covers the whole
    // chain.
    if (!sum) return fail("fused_outproj_ffn: output cpy failed.");
    ggml_set_output(r.binding.base);
    ggml_cgraph* graph =
        call.output_graph(sum, r.view(), "fused_outproj_ffn: output cpy failed.", "fused_outproj_ffn: graph failed.");
    if (!call.allocate(graph, true)) return fail("fused_outproj_ffn: buffer alloc failed.");

    host_read_barrier();
    // The graph reads the old residual to form h, so its values must be in place before compute.
    call.upload(r);
    call.upload(x);
    call.upload_weights({&o, &w.gate_up, &w.down, &w.norm}, "fused_outproj_ffn");
    call.compute(graph, "fused_outproj_ffn: compute failed.");
    return call.hand_back(r, residual->data);
}

}  // namespace

}  // namespace vxg

extern "C" {

// half_dim is the width of one half of the gate_up product, so half_dim 64 needs gate_up_ne1 128.
// eps stands between gate_up's dimensions and its byte size.
int VXGgml_FusedFFNActProjectQuantF32(const VXGgmlTensorView2DDesc* output, const VXGgmlTensorView2DDesc* input,
                                      const float* norm_weight, int norm_count, const void* gate_up, int gate_up_type,
                                      int64_t gate_up_ne0, int64_t gate_up_ne1, float eps, uint64_t gate_up_bytes,
                                      const void* down, int down_type, int64_t down_ne0, int64_t down_ne1,
                                      uint64_t down_bytes, int64_t half_dim, int activation) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused FFN act-project."}, 0, [&] {
        // The braces fill GatedFfnShape by position. gate_up and down are built the same way, so
        // if they were swapped, only the shape checks could notice.
        const GatedFfnShape s{norm_weight, norm_count,
                              caller_weight(gate_up, gate_up_type, gate_up_ne0, gate_up_ne1, gate_up_bytes),
                              caller_weight(down, down_type, down_ne0, down_ne1, down_bytes), half_dim};
        return ffn_act_project(output, input, s, eps, activation);
    });
}

// The argument order differs from the act-project entry: eps comes before norm_count here. Both
// are numbers, so a mixed-up pair converts without an error in C.
int VXGgml_FusedOutProjFFNQuantF32(const VXGgmlTensorView2DDesc* residual, const VXGgmlTensorView2DDesc* input,
                                   const void* out_proj, int out_proj_type, int64_t out_proj_ne0, int64_t out_proj_ne1,
                                   uint64_t out_proj_bytes, const float* norm_weight, float eps, int norm_count,
                                   const void* gate_up, int gate_up_type, int64_t gate_up_ne0, int64_t gate_up_ne1,
                                   uint64_t gate_up_bytes, const void* down, int down_type, int64_t down_ne0,
                                   int64_t down_ne1, uint64_t down_bytes, int64_t half_dim) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused outproj+FFN."}, 0, [&] {
        const GatedFfnShape s{norm_weight, norm_count,
                              caller_weight(gate_up, gate_up_type, gate_up_ne0, gate_up_ne1, gate_up_bytes),
                              caller_weight(down, down_type, down_ne0, down_ne1, down_bytes), half_dim};
        return outproj_ffn(residual, input,
                           caller_weight(out_proj, out_proj_type, out_proj_ne0, out_proj_ne1, out_proj_bytes), s, eps);
    });
}

}  // extern "C"
