#pragma once
// Small graph pieces the Gemma 4 decode, verification and draft graphs share.

#include <cstdint>

#include "ggml.h"
#include "runners/gemma4/gemma4_decode_args.h"

namespace vxg_gemma4 {

inline ggml_tensor* g4_vec(ggml_context* ctx, int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); }

// RMS-norm, times w when given.
inline ggml_tensor* g4_normed(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    ggml_tensor* n = ggml_rms_norm(ctx, x, eps);
    return w ? ggml_mul(ctx, n, w) : n;
}

// Layer l's matrix, null when the layer has none.
inline ggml_tensor* g4_matrix(ggml_context* ctx, const LayerMatrix& m, int l) {
    if (!m.has(l)) return nullptr;
    return ggml_new_tensor_2d(ctx, ggml_type(m.type[l]), m.ne0[l], m.ne1[l]);
}

inline ggml_tensor* g4_matrix(ggml_context* ctx, const ModelMatrix& m) {
    return ggml_new_tensor_2d(ctx, ggml_type(m.type), m.ne0, m.ne1);
}

// A vector as a one-column matrix.
inline ggml_tensor* g4_column(ggml_context* ctx, ggml_tensor* v) {
    return ggml_reshape_2d(ctx, v, ggml_nelements(v), 1);
}

}  // namespace vxg_gemma4
