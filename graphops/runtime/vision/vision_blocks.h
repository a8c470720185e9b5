#pragma once
// Graph builders of the image-encoder towers: pre-norm MLP and attention blocks over a
// (cols, rows) hidden matrix, rows being tokens, and the unmasked attention core.

#include <cstdint>

#include "ggml.h"

namespace vxg {

// x + fc2_w . gelu(fc1_w . layer_norm(x) + fc1_b) + fc2_b. Norm weights are (cols, 1),
// biases (n, 1); exact_gelu picks the erf form over the tanh approximation.
ggml_tensor* build_vision_mlp_subgraph(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                       float eps, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                                       ggml_tensor* fc2_b, int64_t rows, int64_t cols, int64_t ffn, bool exact_gelu);

// x + out_w . attention(rotated Q, rotated K, V) + out_b, with Q, K, V side by side in
// qkv_w's 3 * cols outputs. cos and sin are (rope_half, rows) tables.
ggml_tensor* build_vision_attn_subgraph(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                        float eps, ggml_tensor* qkv_w, ggml_tensor* qkv_b, ggml_tensor* out_w,
                                        ggml_tensor* out_b, ggml_tensor* cos, ggml_tensor* sin, int64_t rows,
                                        int64_t cols, int64_t heads, int64_t head_dim, int64_t rope_half,
                                        float scale);

// Every token attends to every token. q and k are (head_dim, rows, heads), v is
// (head_dim, heads, rows); the result is (head_dim, heads, rows).
ggml_tensor* build_vision_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t rows,
                                    int64_t heads, int64_t head_dim, float scale, bool f16_kv);

// The explicit form, chunked over query rows; join_by_concat joins the chunks with
// ggml_concat instead of writing them into one preallocated tensor.
ggml_tensor* build_chunked_vision_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                            int64_t rows, int64_t heads, int64_t head_dim, float scale,
                                            bool join_by_concat);

// Query rows per chunk: budget_mb MiB of F32 scores, at least 256 and at most rows.
int64_t vision_attention_chunk_rows(int64_t budget_mb, int64_t rows, int64_t heads);

// Pieces shared with the encoders.
// (n, rows) view of a (3n, rows) product at channel offset part * n, made contiguous.
ggml_tensor* vision_qkv_part(ggml_context* ctx, ggml_tensor* qkv, int64_t n, int64_t rows, int part);
// w . h + b, the bias (n, 1) broadcast over the rows.
ggml_tensor* vision_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* h, ggml_tensor* b);
// Rotate-half rotation of channels [0, 2F) of each head of t (head_dim, heads, rows) by
// the (F, rows) tables; channels from 2F on pass through unrotated.
ggml_tensor* vision_rotate(ggml_context* ctx, ggml_tensor* t, ggml_tensor* cos, ggml_tensor* sin, int64_t rope_half);

}  // namespace vxg
