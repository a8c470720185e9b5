#pragma once
// The DeepSeek V4 graph operators as the engines call them: the lightning indexer and the
// three hyper-connection operators, all ggml's own. The combination builder takes
// (n_iter, eps) and hands ggml its (eps, n_iter); the folder builds with
// -Werror=float-conversion, so a call with the two swapped does not compile.

#include <cstdint>

#include "ggml.h"

namespace vxg_dsv4 {

// q F32 [d, H, T, S], k [d, 1, N, S], weights F32 [H, T, 1, S], mask F16 [N, T, 1, M]
// with S a multiple of M: result F32 [N, T, 1, S], the sum over heads of
// max(0, q_h . k) * weight_h plus the mask.
inline ggml_tensor* lightning_indexer(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* weights,
                                      ggml_tensor* mask) {
    return ggml_lightning_indexer(ctx, q, k, weights, mask);
}

// mixes F32 [24, T], scale F32 [>= 3], base F32 [24]: the 4 x 4 stream combination
// comb[dst, src, t] after softmax and n_iter column normalisations.
inline ggml_tensor* hc_comb(ggml_context* ctx, ggml_tensor* mixes, ggml_tensor* scale, ggml_tensor* base,
                            int32_t n_iter, float eps) {
    return ggml_dsv4_hc_comb(ctx, mixes, scale, base, eps, n_iter);
}

// x F32 [E, hc, T], weights F32 [hc, T]: the weighted sum of the streams, [E, T].
inline ggml_tensor* hc_pre(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weights) {
    return ggml_dsv4_hc_pre(ctx, x, weights);
}

// gate F32 [E, hc, T]: scale * sum over streams of x * sigmoid(gate), [E, T].
inline ggml_tensor* hc_pre_gated(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate, float scale) {
    return ggml_dsv4_hc_pre_gated(ctx, x, gate, scale);
}

// x F32 [E, T], residual F32 [E, hc, T], post F32 [hc, T], comb F32 [hc, hc, T] or null
// (the identity): result [E, hc, T] = x * post + comb-mixed residual streams.
inline ggml_tensor* hc_post(ggml_context* ctx, ggml_tensor* x, ggml_tensor* residual, ggml_tensor* post,
                            ggml_tensor* comb) {
    return ggml_dsv4_hc_post(ctx, x, residual, post, comb);
}

}  // namespace vxg_dsv4
