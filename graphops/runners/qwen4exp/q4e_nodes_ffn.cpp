#include <stdexcept>

#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_prefill_reduce.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runners/qwen4exp/q4e_stream_mixer.h"
#include "runtime/core/backend.h"

namespace vxg::q4e {

namespace {

// The K routed outputs [W, K, T] times their weights [1, K, T], added in expert order.
ggml_tensor* combine_experts(ggml_context* ctx, ggml_tensor* down, ggml_tensor* weights) {
    // The custom node runs only where the backend computes custom operators (the CPU).
    if (g_q4e_prefill_combine && !active_device_is_gpu())
        if (ggml_tensor* r = vxg_q4e_prefill_expert_reduce(ctx, down, weights)) return r;
    ggml_tensor* weighted = ggml_mul(ctx, down, weights);
    ggml_tensor* sum = nullptr;
    for (int64_t k = 0; k < down->ne[1]; ++k) {
        ggml_tensor* part = ggml_view_2d(ctx, weighted, down->ne[0], down->ne[2], weighted->nb[2], k * weighted->nb[1]);
        sum = sum ? ggml_add(ctx, sum, part) : ggml_cont(ctx, part);
    }
    return sum;
}

}  // namespace

ggml_tensor* q4e_nodes_ffn(ggml_context* ctx, Q4eBinder& b, const VXGgmlQwen4ExpFfnArgs& a, ggml_tensor* hidden,
                           int64_t H, int64_t n, int64_t M, int64_t T, int64_t E, int64_t K, int64_t F, int64_t S,
                           float eps, ggml_cgraph* graph, std::vector<HostMoeSegment>* segments,
                           int32_t segment_tag) {
    const bool host = a.host_experts != 0;
    if (host && (!segments || !graph))
        throw std::invalid_argument(
            "qwen4exp FFN: a layer whose experts run on the host (--n-cpu-moe) needs the token span");
    if (host && g_q4e_tp_partials)
        throw std::invalid_argument("qwen4exp FFN: host-offloaded experts and tensor parallelism cannot be combined");
    // Host experts stay off the device unless the host result is checked against it.
    const bool device_experts = !host || host_moe_verify_enabled();
    const Q4eMixerWeights mw{a.ffn_norm,          a.mix_in,         a.mix_out,       a.stream_gate,
                             a.mix_in_bytes,      a.mix_out_bytes,  a.stream_gate_bytes,
                             a.mix_in_type,       a.mix_out_type,   a.stream_gate_type};
    const Q4eMixed m = q4e_mix_streams(ctx, b, mw, hidden, H, n, M, T, eps);
    ggml_set_name(m.mixed, "q4e.ffn.mixed");

    ggml_tensor* router = q4e_weight(ctx, b, a.router, a.router_type, a.router_bytes, H, E);
    ggml_tensor *eg = nullptr, *eu = nullptr, *ed = nullptr;
    if (device_experts) {
        eg = q4e_weight(ctx, b, a.expert_gate, a.expert_gate_type, a.expert_gate_bytes, H, F, E);
        eu = q4e_weight(ctx, b, a.expert_up, a.expert_up_type, a.expert_up_bytes, H, F, E);
        ed = q4e_weight(ctx, b, a.expert_down, a.expert_down_type, a.expert_down_bytes, F, H, E);
    }
    ggml_tensor* sgv = q4e_vector(ctx, b, a.shared_gate_vec, H);
    ggml_tensor* sg = q4e_weight(ctx, b, a.shared_gate, a.shared_gate_type, a.shared_gate_bytes, H, S);
    ggml_tensor* su = q4e_weight(ctx, b, a.shared_up, a.shared_up_type, a.shared_up_bytes, H, S);
    ggml_tensor* sd = q4e_weight(ctx, b, a.shared_down, a.shared_down_type, a.shared_down_bytes, S, H);

    ggml_tensor* logits = q4e_mul_mat(ctx, router, m.mixed);
    ggml_set_name(logits, "q4e.ffn.router");
    ggml_tensor* probs = q4e_soft_max_rows(ctx, logits);
    ggml_tensor* ids = ggml_top_k(ctx, probs, static_cast<int>(K));
    ggml_tensor* chosen = ggml_get_rows(ctx, ggml_reshape_3d(ctx, probs, 1, E, T), ids);  // [1, K, T]
    ggml_tensor* total = ggml_sum_rows(ctx, ggml_reshape_2d(ctx, chosen, K, T));  // [1, T]
    ggml_tensor* weights = ggml_div(ctx, chosen, ggml_reshape_3d(ctx, total, 1, 1, T));
    ggml_set_output(weights);

    ggml_tensor* shared_gate = q4e_tp_projection(ctx, sg, m.mixed, nullptr, S, 0);
    ggml_set_name(shared_gate, "q4e.ffn.shared_gate");
    ggml_tensor* shared_up = q4e_tp_projection(ctx, su, m.mixed, nullptr, S, 0);
    ggml_set_name(shared_up, "q4e.ffn.shared_up");
    ggml_tensor* shared_act = ggml_mul(ctx, ggml_silu(ctx, shared_gate), shared_up);

    auto on_device = [&] {
        ggml_tensor* x3 = ggml_reshape_3d(ctx, m.mixed, H, 1, T);
        ggml_tensor* gate = q4e_tp_projection(ctx, eg, x3, ids, F, 0);
        ggml_set_name(gate, "q4e.ffn.expert_gate");
        ggml_tensor* up = q4e_tp_projection(ctx, eu, x3, ids, F, 0);
        ggml_set_name(up, "q4e.ffn.expert_up");
        ggml_tensor* act = ggml_mul(ctx, ggml_silu(ctx, gate), up);
        ggml_set_name(act, "q4e.ffn.expert_activation");
        ggml_tensor* down = q4e_mul_mat_id(ctx, ed, act, ids);  // [H, K, T]
        ggml_set_name(down, "q4e.ffn.expert_down");
        return combine_experts(ctx, down, weights);
    };
    ggml_tensor* experts = nullptr;
    if (host) {
        HostMoeSegment s;
        s.layer = segment_tag;
        s.input = ggml_cont(ctx, m.mixed);
        s.ids = ggml_cont(ctx, ids);
        s.weights = ggml_cont(ctx, ggml_reshape_2d(ctx, weights, K, T));
        for (ggml_tensor* t : {s.input, s.ids, s.weights}) {
            ggml_set_output(t);
            ggml_build_forward_expand(graph, t);
        }
        s.output = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T);
        ggml_set_input(s.output);
        ggml_set_output(s.output);
        if (device_experts) {
            s.reference = ggml_cont(ctx, on_device());
            ggml_set_output(s.reference);
        }
        // Shapes per expert, bytes over all of them.
        s.gate = {a.expert_gate, uint32_t(a.expert_gate_type), H, F, a.expert_gate_bytes};
        s.up = {a.expert_up, uint32_t(a.expert_up_type), H, F, a.expert_up_bytes};
        s.down = {a.expert_down, uint32_t(a.expert_down_type), F, H, a.expert_down_bytes};
        s.experts = static_cast<int32_t>(E);
        s.top_k = static_cast<int32_t>(K);
        s.rows = static_cast<int32_t>(T);
        s.hidden = static_cast<int32_t>(H);
        s.expert_width = static_cast<int32_t>(F);
        segments->push_back(s);
        experts = s.output;
    } else {
        experts = on_device();
    }

    ggml_tensor* shared = q4e_mul_mat(ctx, sd, shared_act);
    ggml_set_name(shared, "q4e.ffn.shared_down");
    ggml_tensor* sgate = ggml_sigmoid(ctx, q4e_mul_mat(ctx, ggml_reshape_2d(ctx, sgv, H, 1), m.mixed));  // [1, T]
    ggml_tensor* o = ggml_add(ctx, experts, ggml_mul(ctx, shared, sgate));
    return q4e_add_streams(ctx, m, o);
}

}  // namespace vxg::q4e
