/*
 * Adds nodes to a caller's ggml graph and computes nothing itself. One function turns token ids
 * into per-layer inputs, one column per token with the layers stacked inside it. Another cuts a
 * single layer's part out of that column and mixes it into the hidden state. The leaf tensors made
 * on the way are handed back through t, so the caller can supply their data.
 */
#include "runners/gemma4/gemma4_graph_parts.h"

#include <cmath>

namespace vxg_gemma4 {

ggml_tensor* g4_rows(ggml_context* ctx, ggml_tensor* p, int64_t first, int64_t n) {
    return ggml_cont(ctx, ggml_view_2d(ctx, p, n, p->ne[1], p->nb[1], size_t(first) * p->nb[0]));
}

ggml_tensor* g4_token_ple(ggml_context* ctx, const Gemma4DecodeArgs& a, ggml_tensor* inp, int64_t rows,
                          G4PleTokenTensors& t) {
    const int64_t width = int64_t(a.n_layers) * a.ple_dim;
    t.table = g4_matrix(ctx, a.ple_tok_embd);
    t.tok = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows);
    ggml_set_input(t.tok);
    ggml_tensor* looked_up = ggml_scale(ctx, ggml_get_rows(ctx, t.table, t.tok), std::sqrt(float(a.ple_dim)));
    if (!a.ple_model_proj.ptr || !a.ple_proj_norm) return looked_up;
    t.model_proj = g4_matrix(ctx, a.ple_model_proj);
    t.proj_norm = g4_vec(ctx, a.ple_dim);
    ggml_tensor* p = ggml_mul_mat(ctx, t.model_proj, inp);
    p = ggml_cont(ctx, ggml_scale(ctx, p, 1.0f / std::sqrt(float(a.n_embd))));
    // The reshape gives each layer of each token its own column, so the RMS is taken over ple_dim
    // elements and not over the whole stack.
    p = g4_normed(ctx, ggml_reshape_2d(ctx, p, a.ple_dim, rows * a.n_layers), t.proj_norm, a.eps);
    return ggml_scale(ctx, ggml_add(ctx, ggml_reshape_2d(ctx, p, width, rows), looked_up), 0.70710677f);
}

ggml_tensor* g4_ple_block_scaled(ggml_context* ctx, const Gemma4DecodeArgs& a, int l, ggml_tensor* x,
                                 ggml_tensor* ple, ggml_tensor* gate, ggml_tensor* proj, ggml_tensor* post) {
    if (gate && ple) {
        // With ple_dim 256, layer 2 starts at element 512 of each column.
        ggml_tensor* p = ggml_view_2d(ctx, ple, a.ple_dim, x->ne[1], ple->nb[1], size_t(l) * a.ple_dim * ple->nb[0]);
        ggml_tensor* gl = ggml_mul(ctx, ggml_gelu(ctx, ggml_mul_mat(ctx, gate, x)), p);
        x = ggml_add(ctx, g4_normed(ctx, ggml_mul_mat(ctx, proj, gl), post, a.eps), x);
    }
    const float scale = a.layer_scales[l];
    return std::fabs(scale - 1.0f) > 1e-6f ? ggml_scale(ctx, x, scale) : x;
}

}  // namespace vxg_gemma4
