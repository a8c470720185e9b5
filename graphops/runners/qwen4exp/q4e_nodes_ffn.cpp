/*
 * Builds the graph nodes of one feed-forward block: a router picks K of E experts per row, their
 * weighted outputs are summed, and a gated shared expert is added. The routed experts run either
 * on the device or as a host segment that the caller runs between parts of the graph. Under tensor
 * parallelism each rank computes a slice, pads it with zeros and lists it in g_q4e_tp_partials to
 * be summed across ranks. The nodes that follow read those tensors as if already summed, so the
 * order in which they are built and listed matters.
 */
#include <algorithm>
#include <stdexcept>

#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_prefill_reduce.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runners/qwen4exp/q4e_stream_mixer.h"
#include "runners/qwen4exp/q4e_block_check.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"

namespace vxg::q4e {

namespace {

// The K routed outputs [W, K, T] times their weights [1, K, T], added in expert order.
ggml_tensor* combine_experts(ggml_context* ctx, ggml_tensor* down, ggml_tensor* weights) {
    // The custom node runs only where the backend computes custom operators (the CPU).
    if (g_q4e_prefill_combine && !active_device_is_gpu())
        if (ggml_tensor* r = vxg_q4e_prefill_expert_reduce(ctx, down, weights)) return r;
    // The one weight per expert and row is broadcast over the W output values.
    ggml_tensor* weighted = ggml_mul(ctx, down, weights);
    ggml_tensor* sum = nullptr;
    for (int64_t k = 0; k < down->ne[1]; ++k) {
        // Takes expert k out of every row as a [W, T] view. The first is copied to start the sum
        // and the rest are added to it: for K = 3, (0 + 1) + 2. Floating-point sums depend on this
        // order.
        ggml_tensor* part = ggml_view_2d(ctx, weighted, down->ne[0], down->ne[2], weighted->nb[2], k * weighted->nb[1]);
        sum = sum ? ggml_add(ctx, sum, part) : ggml_cont(ctx, part);
    }
    return sum;
}

// Rows per expert a stored matrix holds (its bytes exactly that many rows of ne0 values),
// or -1.
int64_t stored_rows(const void* data, int type, uint64_t bytes, int64_t ne0, int64_t experts) {
    // The range test comes first because the type indexes ggml's tables. A block size of zero is
    // ruled out before it serves as a divisor.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(type)) <= 0 ||
        ne0 % ggml_blck_size(ggml_type(type)) != 0)
        return -1;
    // For F32 with ne0 = 4 and 2 experts, one row over all experts takes 32 bytes: 96 bytes give 3
    // rows, while 100 bytes are not a whole number of rows and give -1.
    const uint64_t row = ggml_row_size(ggml_type(type), ne0) * uint64_t(experts);
    if (row == 0 || bytes % row != 0) return -1;
    const int64_t rows = static_cast<int64_t>(bytes / row);
    return q4e_weight_ok(data, type, bytes, ne0, rows, experts) ? rows : -1;
}

// A rank's share of the feed-forward rows: its slice of F, S and the output rows.
struct TpShare {
    // The defaults describe a single rank holding everything, so the size formulas below need no
    // separate case when tensor parallelism is off.
    bool on = false;
    int64_t P = 1, r = 0;
};

// x [w, ...] zero-padded along dimension 0 to w x P with x at the rank's offset.
ggml_tensor* pad_to_ranks(ggml_context* ctx, ggml_tensor* x, const TpShare& tp) {
    // With P = 4, r = 1 and w = 8 this puts 8 zeros before and 16 after, 32 in all. The ranks'
    // ranges do not overlap, so a sum over ranks puts the slices side by side.
    const int w = static_cast<int>(x->ne[0]);
    return ggml_pad_ext(ctx, x, static_cast<int>(tp.r) * w, static_cast<int>(tp.P - 1 - tp.r) * w, 0, 0, 0, 0, 0, 0);
}

}  // namespace

ggml_tensor* q4e_nodes_ffn(ggml_context* ctx, Q4eBinder& b, const VXGgmlQwen4ExpFfnArgs& a, ggml_tensor* hidden,
                           int64_t H, int64_t n, int64_t M, int64_t T, int64_t E, int64_t K, int64_t F, int64_t S,
                           float eps, ggml_cgraph* graph, std::vector<HostMoeSegment>* segments,
                           int32_t segment_tag) {
    const bool host = a.host_experts != 0;
    // The segment needs both: the list to hand it to the caller, and the graph to place its inputs
    // ahead of whatever reads its result.
    if (host && (!segments || !graph))
        throw std::invalid_argument(
            "qwen4exp FFN: a layer whose experts run on the host (--n-cpu-moe) needs the token span");
    if (host && g_q4e_tp_partials)
        throw std::invalid_argument("qwen4exp FFN: host-offloaded experts and tensor parallelism cannot be combined");
    TpShare tp;
    if (g_q4e_tp_partials) {
        tp.on = true;
        tp.P = std::max<int64_t>(1, g_device_count.load());
        tp.r = g_active_rank;
        if (H % tp.P != 0) throw std::invalid_argument("qwen4exp TP: output rows must divide across ranks");
    }
    // Stored rows of the sliced matrices: the rank's slice, up to every rank's rows.
    int64_t eg_rows = F, eu_rows = F, ed_rows = H, sg_rows = S, su_rows = S, sd_rows = H;
    if (tp.on) {
        // F and S are widths per rank here, so the down matrices take F * P and S * P inputs,
        // while H remains the full width.
        const int64_t P = tp.P, Hs = H / P;
        eg_rows = stored_rows(a.expert_gate, a.expert_gate_type, a.expert_gate_bytes, H, E);
        eu_rows = stored_rows(a.expert_up, a.expert_up_type, a.expert_up_bytes, H, E);
        ed_rows = stored_rows(a.expert_down, a.expert_down_type, a.expert_down_bytes, F * P, E);
        sg_rows = stored_rows(a.shared_gate, a.shared_gate_type, a.shared_gate_bytes, H, 1);
        su_rows = stored_rows(a.shared_up, a.shared_up_type, a.shared_up_bytes, H, 1);
        sd_rows = stored_rows(a.shared_down, a.shared_down_type, a.shared_down_bytes, S * P, 1);
        // A matrix may hold just this rank's slice, all ranks' rows or something between. The -1
        // of stored_rows lies below each lower bound and is refused by the same test.
        auto within = [](int64_t c, int64_t lo, int64_t hi) { return c >= lo && c <= hi; };
        if (!within(eg_rows, F, F * P) || !within(eu_rows, F, F * P) || !within(sg_rows, S, S * P) ||
            !within(su_rows, S, S * P) || !within(ed_rows, Hs, H) || !within(sd_rows, Hs, H))
            throw std::invalid_argument("qwen4exp TP: invalid stored FFN row range");
    }
    // With H = 1024, P = 4 and r = 2, this rank makes 256 output rows starting at row 512. With
    // one rank the values are F, S, H and 0.
    const int64_t Fin = F * tp.P, Sin = S * tp.P, Hout = H / tp.P, Hfirst = tp.r * Hout;
    // Host experts stay off the device unless the host result is checked against it.
    const bool device_experts = !host || host_moe_verify_enabled();
    const Q4eMixerWeights mw{a.ffn_norm,          a.mix_in,         a.mix_out,       a.stream_gate,
                             a.mix_in_bytes,      a.mix_out_bytes,  a.stream_gate_bytes,
                             a.mix_in_type,       a.mix_out_type,   a.stream_gate_type};
    const Q4eMixed m = q4e_mix_streams(ctx, b, mw, hidden, H, n, M, T, eps);
    ggml_set_name(m.mixed, "q4e.ffn.mixed");

    ggml_tensor* router = q4e_weight(ctx, b, a.router, a.router_type, a.router_bytes, H, E);
    ggml_tensor *eg = nullptr, *eu = nullptr, *ed = nullptr;
    // The three stay null when the experts run on the host alone; on_device reads them and is
    // called only when device_experts is true.
    if (device_experts) {
        eg = q4e_weight(ctx, b, a.expert_gate, a.expert_gate_type, a.expert_gate_bytes, H, eg_rows, E);
        eu = q4e_weight(ctx, b, a.expert_up, a.expert_up_type, a.expert_up_bytes, H, eu_rows, E);
        ed = q4e_weight(ctx, b, a.expert_down, a.expert_down_type, a.expert_down_bytes, Fin, ed_rows, E);
    }
    ggml_tensor* sgv = q4e_vector(ctx, b, a.shared_gate_vec, H);
    ggml_tensor* sg = q4e_weight(ctx, b, a.shared_gate, a.shared_gate_type, a.shared_gate_bytes, H, sg_rows);
    ggml_tensor* su = q4e_weight(ctx, b, a.shared_up, a.shared_up_type, a.shared_up_bytes, H, su_rows);
    ggml_tensor* sd = q4e_weight(ctx, b, a.shared_down, a.shared_down_type, a.shared_down_bytes, Sin, sd_rows);

    ggml_tensor* logits = q4e_mul_mat(ctx, router, m.mixed);
    ggml_set_name(logits, "q4e.ffn.router");
    ggml_tensor* probs = q4e_soft_max_rows(ctx, logits);
    ggml_tensor* ids = ggml_top_k(ctx, probs, static_cast<int>(K));
    // Giving each probability a row of its own lets get_rows pick K of them for each of the T
    // rows.
    ggml_tensor* chosen = ggml_get_rows(ctx, ggml_reshape_3d(ctx, probs, 1, E, T), ids);  // [1, K, T]
    ggml_tensor* total = ggml_sum_rows(ctx, ggml_reshape_2d(ctx, chosen, K, T));  // [1, T]
    // Scales the chosen probabilities to sum to 1: picks of 0.4 and 0.2 become 2/3 and 1/3.
    ggml_tensor* weights = ggml_div(ctx, chosen, ggml_reshape_3d(ctx, total, 1, 1, T));
    ggml_set_output(weights);

    ggml_tensor* shared_gate = q4e_tp_projection(ctx, sg, m.mixed, nullptr, S, tp.r * S);
    ggml_set_name(shared_gate, "q4e.ffn.shared_gate");
    ggml_tensor* shared_up = q4e_tp_projection(ctx, su, m.mixed, nullptr, S, tp.r * S);
    ggml_set_name(shared_up, "q4e.ffn.shared_up");
    // Holds only this rank's part under tensor parallelism; on_device then replaces it with a view
    // of the summed one.
    ggml_tensor* shared_act = ggml_mul(ctx, ggml_silu(ctx, shared_gate), shared_up);

    auto on_device = [&] {
        // The middle dimension of 1 lets all K experts of a row share its single input.
        ggml_tensor* x3 = ggml_reshape_3d(ctx, m.mixed, H, 1, T);
        ggml_tensor* gate = q4e_tp_projection(ctx, eg, x3, ids, F, tp.r * F);
        ggml_set_name(gate, "q4e.ffn.expert_gate");
        ggml_tensor* up = q4e_tp_projection(ctx, eu, x3, ids, F, tp.r * F);
        ggml_set_name(up, "q4e.ffn.expert_up");
        ggml_tensor* act = ggml_mul(ctx, ggml_silu(ctx, gate), up);
        ggml_set_name(act, "q4e.ffn.expert_activation");
        if (tp.on) {
            // One cross-rank sum hands every rank the full expert and shared activations.
            ggml_tensor* ea = pad_to_ranks(ctx, act, tp);          // [F x P, K, T]
            ggml_tensor* sa = pad_to_ranks(ctx, shared_act, tp);   // [S x P, T]
            // Both activations are flattened into one tensor, experts first, so that a single sum
            // serves both. The views below must read joined and not the padded parts, which hold
            // zeros for the other ranks.
            ggml_tensor* joined = ggml_concat(ctx, ggml_reshape_1d(ctx, ea, ggml_nelements(ea)),
                                              ggml_reshape_1d(ctx, sa, ggml_nelements(sa)), 0);
            g_q4e_tp_partials->push_back(joined);
            act = ggml_view_3d(ctx, joined, Fin, K, T, Fin * 4, Fin * K * 4, 0);
            // The shared part starts after the Fin * K * T expert values: with Fin = 8, K = 2 and
            // T = 3 that is 48 values, or 192 bytes at 4 bytes per F32.
            shared_act = ggml_view_2d(ctx, joined, Sin, T, Sin * 4, size_t(Fin * K * T) * 4);
        }
        ggml_tensor* down = q4e_tp_projection(ctx, ed, act, ids, Hout, Hfirst);  // [H / P, K, T]
        ggml_set_name(down, "q4e.ffn.expert_down");
        return combine_experts(ctx, down, weights);
    };
    ggml_tensor* experts = nullptr;
    if (host) {
        HostMoeSegment s;
        s.layer = segment_tag;
        // Copies give the segment contiguous tensors of its own, which can be kept as outputs for
        // the host to read.
        s.input = ggml_cont(ctx, m.mixed);
        s.ids = ggml_cont(ctx, ids);
        s.weights = ggml_cont(ctx, ggml_reshape_2d(ctx, weights, K, T));
        for (ggml_tensor* t : {s.input, s.ids, s.weights}) {
            ggml_set_output(t);
            // Expanding the graph here places the three inputs before the nodes that use the
            // host's result, so the caller can stop between them.
            ggml_build_forward_expand(graph, t);
        }
        // No operation produces this tensor: the host's result has to be written into it before
        // the rest of the graph runs. The input and output marks keep its memory reserved
        // throughout.
        s.output = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T);
        ggml_set_input(s.output);
        ggml_set_output(s.output);
        if (device_experts) {
            // The device result is stored only in the segment for comparison; the block goes on
            // with the host's output.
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

    // Has to come after on_device, which under tensor parallelism swaps shared_act for the full
    // activation that this matrix's Sin inputs need.
    ggml_tensor* shared = q4e_tp_projection(ctx, sd, shared_act, nullptr, Hout, Hfirst);
    ggml_set_name(shared, "q4e.ffn.shared_down");
    // The gate vector is used as a one-row matrix, giving a single score per row that scales the
    // whole shared output.
    ggml_tensor* sgate = ggml_sigmoid(ctx, q4e_mul_mat(ctx, ggml_reshape_2d(ctx, sgv, H, 1), m.mixed));  // [1, T]
    ggml_tensor* o = ggml_add(ctx, experts, ggml_mul(ctx, shared, sgate));
    if (tp.on) {
        // Each rank holds its output rows; the sum over ranks is the whole block output.
        o = pad_to_ranks(ctx, o, tp);
        // Listed after the joined activations, which this output depends on, so the sums have to
        // be done in list order.
        g_q4e_tp_partials->push_back(o);
    }
    // Adds the block's output back to the streams, using what the mixer kept in m.
    return q4e_add_streams(ctx, m, o);
}

}  // namespace vxg::q4e
