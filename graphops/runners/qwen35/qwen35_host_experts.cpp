/*
 * Describes the expert step of one layer so that the CPU can compute it between parts of the
 * device graph. It adds the tensors that the host reads, creates the one it fills, and records
 * sizes and host weights in the segment.
 */
#include "runners/qwen35/qwen35_host_experts.h"

#include "runners/shared/host_expert_weights.h"

namespace vxg_q35 {

vxg::HostMoeSegment q35_host_expert_segment(ggml_context* ctx, const Q35DecodeArgs& a, int layer, ggml_tensor* h2,
                                            ggml_tensor* sel, ggml_tensor* w, int64_t rows, ggml_tensor* reference,
                                            bool plan_mode) {
    const VXGgmlQwen35LayerDesc& d = a.layer(layer);
    const int64_t k = a.n_expert_used;
    vxg::HostMoeSegment s;
    s.layer = layer;
    // The copy is contiguous and always two-dimensional, even when a single row arrives as a plain
    // vector.
    s.input = ggml_cont_2d(ctx, h2, a.n_embd, rows);
    s.ids = ggml_cont_2d(ctx, sel, k, rows);
    s.weights = ggml_cont_2d(ctx, w, k, rows);
    ggml_set_output(s.input);
    ggml_set_output(s.ids);
    ggml_set_output(s.weights);
    s.output = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, rows);
    // Filled from outside the graph, hence an input; the output mark keeps ggml's graph allocator
    // from reusing its memory.
    ggml_set_input(s.output);
    ggml_set_output(s.output);
    if (reference) {
        s.reference = ggml_cont(ctx, reference);
        ggml_set_output(s.reference);
    }
    // Shapes per expert, bytes over all of them.
    s.gate = vxg::host_expert_weights(d.ffn_gate_exps, d.ffn_gate_exps_type, a.n_embd, a.n_ff_exp, a.n_expert);
    s.up = vxg::host_expert_weights(d.ffn_up_exps, d.ffn_up_exps_type, a.n_embd, a.n_ff_exp, a.n_expert);
    // Down maps back, so its two widths are swapped.
    s.down = vxg::host_expert_weights(d.ffn_down_exps, d.ffn_down_exps_type, a.n_ff_exp, a.n_embd, a.n_expert);
    s.activation = 0;
    s.experts = a.n_expert;
    s.top_k = int32_t(k);
    s.rows = int32_t(rows);
    s.hidden = a.n_embd;
    s.expert_width = a.n_ff_exp;
    s.zero_on_other_ranks = plan_mode ? 1 : 0;
    return s;
}

}  // namespace vxg_q35
