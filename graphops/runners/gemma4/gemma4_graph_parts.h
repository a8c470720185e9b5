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

// Elements [first, first + n) of every column of p, contiguous.
ggml_tensor* g4_rows(ggml_context* ctx, ggml_tensor* p, int64_t first, int64_t n);

// The model-wide tensors of per-layer inputs taken from the token table.
struct G4PleTokenTensors {
    ggml_tensor *table = nullptr, *tok = nullptr, *model_proj = nullptr, *proj_norm = nullptr;
};

// Per-layer inputs [L x ple_dim, rows] of rows tokens (tok, a graph input I32 [rows]):
// their table rows, mixed with the model projection of inp [n_embd, rows] when given.
ggml_tensor* g4_token_ple(ggml_context* ctx, const Gemma4DecodeArgs& a, ggml_tensor* inp, int64_t rows,
                          G4PleTokenTensors& t);

// Layer l's per-layer-input block on x [n_embd, rows] (where gate and ple are given),
// then its output scale when it differs from 1 by more than 1e-6.
ggml_tensor* g4_ple_block_scaled(ggml_context* ctx, const Gemma4DecodeArgs& a, int l, ggml_tensor* x,
                                 ggml_tensor* ple, ggml_tensor* gate, ggml_tensor* proj, ggml_tensor* post);

}  // namespace vxg_gemma4
