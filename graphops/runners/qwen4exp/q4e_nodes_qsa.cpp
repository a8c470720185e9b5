// The block-selection index of an attention layer: scores blocks of cached index keys
// against the tokens' index queries and keeps, per query, only the rows of the best blocks.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runners/qwen4exp/q4e_stream_mixer.h"

namespace vxg::q4e {

namespace {

constexpr int kInterleavedMultiAxis = GGML_ROPE_TYPE_IMROPE;

ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const VXGgmlQwen4ExpQsaArgs& a,
                    const Q4eAttnGeometry& g) {
    int sections[GGML_MROPE_SECTIONS];
    std::copy(a.rotary_sections, a.rotary_sections + GGML_MROPE_SECTIONS, sections);
    return ggml_rope_multi(ctx, x, positions, nullptr, g.rotary_width, sections, kInterleavedMultiAxis, 0,
                           g.rope_base, g.rope_scale, 0.0f, 1.0f, 0.0f, 0.0f);
}

}  // namespace

ggml_tensor* q4e_qsa_mask(ggml_context* ctx, Q4eBinder& b, const Q4eQsaGraph& qsa, ggml_tensor* mixed,
                          ggml_tensor* mask, ggml_tensor* cache_rows, const Q4eAttnGeometry& g) {
    const VXGgmlQwen4ExpQsaArgs& a = *qsa.args;
    const Q4eQsaInputs& in = qsa.inputs;
    const int64_t I = a.index_width, Hi = a.index_heads, B = a.block_size, T = g.T, L = g.visible;
    const int64_t N = (L + B - 1) / B;
    auto shaped = [](const ggml_tensor* t, int64_t ne0, int64_t ne1) {
        return t && t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == 1 && t->ne[3] == 1;
    };
    // Mismatched plan inputs would trip ggml's shape asserts.
    if (I < 1 || Hi < 1 || B < 1 || B > 64 || a.selected_count < 1 || g.rotary_width > I ||
        !shaped(qsa.index_cache, I, g.R) || !shaped(in.row_blocks, L, 1) || !shaped(in.gather, B * N, 1) ||
        !shaped(in.block_pos, 4 * N, 1) || !shaped(in.query_pos, 4 * T, 1) || !shaped(in.bias, N, T))
        throw std::invalid_argument("qwen4exp QSA: invalid index geometry");
    ggml_tensor* wk = q4e_weight(ctx, b, a.index_key, a.index_key_type, a.index_key_bytes, g.H, I);

    ggml_tensor* keys = q4e_mul_mat(ctx, wk, mixed);  // [I, T]
    ggml_tensor* ic = qsa.index_cache;
    ggml_tensor* ic_set = ggml_set_rows(ctx, ic, keys, cache_rows);
    if (B + a.selected_count > L) {
        if (qsa.graph) ggml_build_forward_expand(qsa.graph, ic_set);
        return mask;
    }
    // Bound only here: without a choice these weights stay out of the graph.
    ggml_tensor* wq = q4e_weight(ctx, b, a.index_query, a.index_query_type, a.index_query_bytes, g.H, I * Hi);
    ggml_tensor* kn = q4e_vector(ctx, b, a.index_key_norm, I);
    ggml_tensor* qn = q4e_vector(ctx, b, a.index_query_norm, I);
    // Block means over the rows the plan assigns to each slot, added in slot order.
    ggml_tensor* rows = ggml_get_rows(ctx, ggml_view_2d(ctx, ic_set, I, L, ic->nb[1], 0), in.gather);  // [I, B N]
    ggml_tensor* r3 = ggml_reshape_3d(ctx, rows, I, B, N);
    ggml_tensor* sum = nullptr;
    for (int64_t j = 0; j < B; ++j) {
        ggml_tensor* slot = ggml_view_2d(ctx, r3, I, N, r3->nb[2], j * r3->nb[1]);
        sum = sum ? ggml_add(ctx, sum, slot) : ggml_cont(ctx, slot);
    }
    ggml_tensor* means = ggml_scale(ctx, sum, 1.0f / float(B));  // [I, N]
    ggml_tensor* bk = ggml_mul(ctx, ggml_rms_norm(ctx, means, g.eps), kn);
    bk = rotate(ctx, ggml_reshape_3d(ctx, bk, I, 1, N), in.block_pos, a, g);  // [I, 1, N]

    ggml_tensor* q = ggml_reshape_3d(ctx, q4e_mul_mat(ctx, wq, mixed), I, Hi, T);
    q = rotate(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, q, g.eps), qn), in.query_pos, a, g);  // [I, Hi, T]

    ggml_tensor* per_head = ggml_relu(ctx, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, bk, I, N),
                                                        ggml_reshape_2d(ctx, q, I, Hi * T)));  // [N, Hi T]
    ggml_tensor* ph3 = ggml_reshape_3d(ctx, per_head, N, Hi, T);
    ggml_tensor* scores = nullptr;  // [N, T], heads added in order
    for (int64_t h = 0; h < Hi; ++h) {
        ggml_tensor* one = ggml_view_2d(ctx, ph3, N, T, ph3->nb[2], h * ph3->nb[1]);
        scores = scores ? ggml_add(ctx, scores, one) : ggml_cont(ctx, one);
    }
    if (qsa.probes) {
        for (ggml_tensor* t : {means, bk, q, scores}) {
            ggml_set_output(t);
            qsa.probes->push_back(t);
        }
    }
    scores = ggml_add(ctx, scores, in.bias);
    // Each cache row takes its block's score.
    ggml_tensor* by_row = ggml_get_rows(ctx, ggml_cont(ctx, ggml_transpose(ctx, scores)), in.row_blocks);  // [T, L]
    ggml_tensor* mask32 = ggml_cast(ctx, mask, GGML_TYPE_F32);
    ggml_tensor* ranked = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, by_row)), mask32);  // [L, T]
    const int64_t keep = std::min<int64_t>(B + a.selected_count - 1, L);
    ggml_tensor* chosen = ggml_top_k(ctx, ranked, static_cast<int>(keep));  // [keep, T]
    ggml_tensor* closed = ggml_fill(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, L, T), -INFINITY);
    ggml_tensor* open = ggml_fill(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, keep, T), 0.0f);
    ggml_tensor* kept = ggml_reshape_2d(ctx, ggml_set_rows(ctx, closed, open, chosen), L, T);
    return ggml_add(ctx, kept, mask32);
}

}  // namespace vxg::q4e
