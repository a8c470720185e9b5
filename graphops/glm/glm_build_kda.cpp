// The KDA layer of glm5next: a gated delta-rule linear attention behind a short causal
// convolution. Both states live in the slot and are advanced in place by every compute.
#include "glm/glm_graph_builder.h"
#include "runtime/ops/ssm_conv.h"

namespace vxg_glm {

// Computes what depends on each token alone and touches no state; kda_mix does the steps that look
// across tokens.
void graph_builder::kda_projections(int il, int p, ggml_tensor* x, kda_proj& out) {
    const glm_hparams& hp = model.hparams;
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[p];
    const int64_t a = hp.kda_head_dim, c = kda_heads(il, p), T = x->ne[1];
    // The order q, k, v is relied on twice in kda_mix: by the concatenated convolution weights and
    // by the block offsets.
    out.qkv = ggml_concat(ctx, ggml_concat(ctx, decode_mul_mat(ctx, w.kda_q, x), decode_mul_mat(ctx, w.kda_k, x), 0),
                          decode_mul_mat(ctx, w.kda_v, x), 0);  // [3ac, T]
    ggml_tensor* f = ggml_add(ctx, decode_mul_mat(ctx, w.ssm_f_b, decode_mul_mat(ctx, w.ssm_f_a, x)), w.ssm_dt_b);
    // ssm_a holds one factor per head, broadcast over the head's a values and all tokens.
    f = ggml_mul(ctx, ggml_neg(ctx, ggml_reshape_3d(ctx, f, a, c, T)), ggml_reshape_3d(ctx, w.ssm_a, 1, c, 1));
    // The sigmoid keeps the gate between 0 and kda_gate_lower_bound.
    out.gate = ggml_reshape_4d(ctx, ggml_scale(ctx, ggml_sigmoid(ctx, f), hp.kda_gate_lower_bound), a, c, T, 1);
    out.beta = ggml_reshape_4d(ctx, ggml_sigmoid(ctx, decode_mul_mat(ctx, w.ssm_beta, x)), 1, c, T, 1);
    // Left without its sigmoid, which kda_mix applies when it gates the normed output.
    out.g2 = ggml_reshape_3d(ctx, decode_mul_mat(ctx, w.ssm_g_b, decode_mul_mat(ctx, w.ssm_g_a, x)), a, c, T);
}

int64_t graph_builder::kda_heads(int il, int p) const {
    const glm_layer& layer = model.layers[size_t(il)];
    // Part p owns the heads from its bound up to the next one: bounds 0, 3, 5 give part 1 two
    // heads. With a single part the bounds are not read.
    return head_parts() > 1 ? layer.head_bounds[p + 1] - layer.head_bounds[p] : model.hparams.kda_n_head;
}

ggml_tensor* graph_builder::kda_mix(int il, int p, const kda_proj& in, ggml_tensor* conv_state, ggml_tensor* state,
                                    bool traced) {
    const glm_hparams& hp = model.hparams;
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[p];
    const int64_t a = hp.kda_head_dim, c = kda_heads(il, p);
    const int64_t ac = a * c, T = in.qkv->ne[1], kc = hp.ssm_conv_kernel;
    auto traced_as = [&](const char* name, ggml_tensor* t) {
        if (traced) trace(name, il, p, t);
    };
    traced_as("kda_qkv", in.qkv);
    auto conv_w = [&](ggml_tensor* t) { return ggml_reshape_2d(ctx, t, kc, ac); };
    ggml_tensor* cw = ggml_concat(ctx, ggml_concat(ctx, conv_w(w.ssm_conv1d_q), conv_w(w.ssm_conv1d_k), 1),
                                  conv_w(w.ssm_conv1d_v), 1);  // [kc, 3ac]

    // Time runs along the first dimension here: the kc - 1 columns kept from the last compute,
    // then the T new ones. With kc = 4 and T = 2 that is five columns, enough for two causal
    // outputs.
    ggml_tensor* seq = ggml_concat(ctx, ggml_reshape_3d(ctx, conv_state, kc - 1, 3 * ac, 1),
                                   ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, in.qkv)), T, 3 * ac, 1), 0);
    ggml_tensor* conv = ggml_silu(ctx, vxg::ssm_conv_any(ctx, seq, cw));  // [3ac, T, 1]
    traced_as("kda_conv", conv);
    // The last kc - 1 columns become the next state. With kc = 4 and T = 1 they start at column 1
    // and still hold two old columns, so short batches need no special case.
    ggml_tensor* tail = ggml_view_3d(ctx, seq, kc - 1, 3 * ac, 1, seq->nb[1], seq->nb[2], size_t(T) * seq->nb[0]);
    // No output depends on this copy, so it must be expanded explicitly or the state would never
    // advance.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, conv_state));

    const size_t es = ggml_element_size(conv);
    auto block = [&](int i) {
        // A row of conv holds q, k and v side by side, each ac wide: with a = 4 and c = 2, v
        // starts at element 16.
        return ggml_view_3d(ctx, conv, a, c, T, size_t(a) * es, conv->nb[1], size_t(i) * size_t(ac) * es);
    };
    ggml_tensor* q = ggml_reshape_4d(ctx, ggml_l2_norm(ctx, ggml_cont(ctx, block(0)), 1e-6f), a, c, T, 1);
    ggml_tensor* k = ggml_reshape_4d(ctx, ggml_l2_norm(ctx, ggml_cont(ctx, block(1)), 1e-6f), a, c, T, 1);
    ggml_tensor* v = ggml_reshape_4d(ctx, ggml_cont(ctx, block(2)), a, c, T, 1);
    traced_as("kda_gate", in.gate);

    ggml_tensor* net = ggml_gated_delta_net(ctx, q, k, v, in.gate, in.beta, ggml_reshape_4d(ctx, state, a, a, c, 1), 1);
    const size_t nes = ggml_element_size(net);
    ggml_tensor* out = ggml_view_3d(ctx, net, a, c, T, size_t(a) * nes, size_t(ac) * nes, 0);
    // The operator returns the outputs followed by the new state: with a = 4, c = 2 and T = 3, the
    // state's 32 values start at element 24.
    ggml_tensor* next = ggml_view_1d(ctx, net, a * a * c, size_t(ac * T) * nes);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, next, ggml_reshape_1d(ctx, state, a * a * c)));
    traced_as("kda_scan_out", out);

    ggml_tensor* y = ggml_mul(ctx, rms_norm(ggml_cont(ctx, out), w.ssm_norm), ggml_sigmoid(ctx, in.g2));
    traced_as("kda_normed", y);
    return ggml_reshape_2d(ctx, y, ac, T);
}

ggml_tensor* graph_builder::build_kda(int il, int p, ggml_tensor* x) {
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[p];
    kda_proj in;
    kda_projections(il, p, x, in);
    ggml_tensor* y = kda_mix(il, p, in, slot->kconv[p][size_t(il)], slot->kssm[p][size_t(il)], true);
    // With the heads split, y covers only part p's heads, so res is one term of the sum over the
    // parts.
    ggml_tensor* res = decode_mul_mat(ctx, w.kda_output, y);
    trace("kda_out", il, p, res);
    return res;
}

}  // namespace vxg_glm
