// The feed-forward side of a GLM layer: routed experts, the shared expert and the dense
// SwiGLU of the leading layers.
#include <cmath>

#include "glm/glm_graph_builder.h"

namespace vxg_glm {

// Expects x to be normalised already; the callers apply ffn_norm.
ggml_tensor* graph_builder::build_dense_ffn(int il, int p, ggml_tensor* x) {
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[p];
    return swiglu_ffn(w.ffn_gate, w.ffn_up, w.ffn_down, x);
}

// Returns null when the layer has no shared expert weights, so callers must test the result before
// adding it.
ggml_tensor* graph_builder::build_shexp(int il, int p, ggml_tensor* x) {
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[p];
    if (w.ffn_gate_shexp == nullptr) return nullptr;
    return swiglu_ffn(w.ffn_gate_shexp, w.ffn_up_shexp, w.ffn_down_shexp, x);
}

// Scores the experts per token, runs the selected ones and returns their weighted sum as [n_embd,
// n_tokens].
ggml_tensor* graph_builder::build_moe(int il, int k, ggml_tensor* x) {
    const glm_hparams& hp = model.hparams;
    const glm_layer_rank& w = model.layers[size_t(il)].ranks[k];
    const int64_t n_expert = hp.n_expert, n_used = hp.n_expert_used, n_embd = hp.n_embd;

    ggml_tensor* logits = decode_mul_mat(ctx, w.ffn_gate_inp, x);
    decode_prec_set_acc(logits, GGML_PREC_F32);
    ggml_tensor* probs = hp.expert_gating_func == 2 ? ggml_sigmoid(ctx, logits) : ggml_soft_max(ctx, logits);
    // The bias affects which experts are chosen, not their weights. With probs 0.5 and 0.4 and
    // biases 0 and 0.2, the second wins at 0.6 but is weighted 0.4.
    ggml_tensor* choice = w.exp_probs_b != nullptr ? ggml_add(ctx, probs, w.exp_probs_b) : probs;
    ggml_tensor* selected = ggml_argsort_top_k(ctx, choice, int(n_used));
    // Making each probability a row of one value lets ggml_get_rows gather them by expert id.
    ggml_tensor* weights = ggml_get_rows(ctx, ggml_reshape_3d(ctx, probs, 1, n_expert, n_tokens), selected);
    if (hp.expert_weights_norm) {
        ggml_tensor* w2 = ggml_reshape_2d(ctx, weights, n_used, n_tokens);
        // The lower bound prevents division by zero. Weights 0.3 and 0.1 become 0.75 and 0.25.
        ggml_tensor* sum = ggml_clamp(ctx, ggml_sum_rows(ctx, w2), 6.103515625e-05f, INFINITY);
        weights = ggml_reshape_3d(ctx, ggml_div(ctx, w2, sum), 1, n_used, n_tokens);
    }
    if (hp.expert_weights_scale != 0.0f && hp.expert_weights_scale != 1.0f) {
        weights = ggml_scale(ctx, weights, hp.expert_weights_scale);
    }
    ggml_build_forward_expand(graph, weights);

    ggml_tensor* xe = ggml_reshape_3d(ctx, x, n_embd, 1, n_tokens);
    ggml_tensor* up = decode_mul_mat_id(ctx, w.ffn_up_exps, xe, selected);
    ggml_tensor* gate = decode_mul_mat_id(ctx, w.ffn_gate_exps, xe, selected);
    const float lim = hp.swiglu_clamp;
    if (lim > 0.0f) {
        up = ggml_clamp(ctx, up, -lim, lim);
        // The gate needs no lower bound, as SiLU already flattens large negative values towards
        // zero.
        gate = ggml_clamp(ctx, gate, -INFINITY, lim);
    }
    ggml_tensor* down = decode_mul_mat_id(ctx, w.ffn_down_exps, ggml_mul(ctx, ggml_silu(ctx, gate), up), selected);
    // Marking a tensor as output stops the graph allocator from reusing its memory.
    if (hp.is_glm5next && n_tokens <= 8) ggml_set_output(down);
    trace("moe_sel", il, k, selected);
    trace("moe_probs", il, k, probs);
    trace("moe_w", il, k, weights);
    trace("moe_up", il, k, up);
    trace("moe_gate", il, k, gate);
    trace("moe_down", il, k, down);

    if (n_used < 1) return nullptr;
    ggml_tensor* y = ggml_mul(ctx, down, weights);
    // Slice i holds the i-th chosen expert for each token, hence the stride of nb[2].
    auto slice = [&](int64_t i) { return ggml_view_2d(ctx, y, n_embd, n_tokens, y->nb[2], size_t(i) * y->nb[1]); };
    // Copied so that the caller gets a tensor of its own, not a view into y.
    if (n_used == 1) return ggml_cont(ctx, slice(0));
    ggml_tensor* out = slice(0);
    for (int64_t i = 1; i < n_used; ++i) out = ggml_add(ctx, out, slice(i));
    return out;
}

}  // namespace vxg_glm
