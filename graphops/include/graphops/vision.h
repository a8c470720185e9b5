#ifndef GRAPHOPS_VISION_H
#define GRAPHOPS_VISION_H

#include "graphops/api.h"
#include "graphops/descriptors.h"

VXG_EXTERN_C_BEGIN

/* Image-encoder blocks in place on the caller's hidden matrix (rows = patches, cols =
   width; read and overwritten). Weights are F32 host arrays; a 2-D weight is (ne0, ne1)
   with ne0 the input width, with its byte size. Rotary tables cos and sin hold
   rope_rows x rope_half floats, one row per patch, rope_rows = hidden rows; each head's
   channels [0, rope_half) and [rope_half, 2 rope_half) are rotated, the rest pass
   through. Sizes that disagree with each other or with the hidden width, and null
   pointers, are refused before any graph is built. */

/* hidden += fc2 . gelu(fc1 . layer_norm(hidden) + fc1_b) + fc2_b (tanh GELU). */
VXG_API int VXGgml_FusedVisionMLPF32(const VXGgmlTensorView2DDesc* hidden, const float* ln_w, const float* ln_b,
                                     int ln_dim, float eps, const float* fc1_w, int fc1_ne0, int fc1_ne1,
                                     size_t fc1_bytes, const float* fc1_b, int fc1_b_len, const float* fc2_w,
                                     int fc2_ne0, int fc2_ne1, size_t fc2_bytes, const float* fc2_b, int fc2_b_len);

/* hidden += out . attention(rope(Q), rope(K), V) + out_b, Q, K and V side by side in
   the qkv outputs (3 x cols), no mask. */
VXG_API int VXGgml_FusedVisionAttentionF32(const VXGgmlTensorView2DDesc* hidden, const float* ln_w, const float* ln_b,
                                           int ln_dim, float eps, float scale, const float* qkv_w, int qkv_ne0,
                                           int qkv_ne1, size_t qkv_bytes, const float* qkv_b, int qkv_b_len,
                                           const float* out_w, int out_ne0, int out_ne1, size_t out_bytes,
                                           const float* out_b, int out_b_len, const float* rope_cos,
                                           const float* rope_sin, int rope_rows, int heads, int head_dim,
                                           int rope_half);

/* 1 to 128 blocks of attention then MLP in one graph; per-block weights are arrays of
   n_blocks pointers, the sizes shared by all blocks. Qwen 3.5 uses the tanh GELU,
   Qwen 2.1 the exact erf GELU. */
VXG_API int VXGgml_Qwen35VisionEncoderF32(
    const VXGgmlTensorView2DDesc* hidden, int n_blocks, float eps, float scale, int rope_rows, int heads,
    int head_dim, int rope_half, const float* rope_cos, const float* rope_sin, const float* const* ln1_w,
    const float* const* ln1_b, const float* const* qkv_w, const float* const* qkv_b, const float* const* proj_w,
    const float* const* proj_b, const float* const* ln2_w, const float* const* ln2_b, const float* const* fc1_w,
    const float* const* fc1_b, const float* const* fc2_w, const float* const* fc2_b, int ln_dim, int qkv_ne0,
    int qkv_ne1, size_t qkv_bytes, int qkv_b_len, int proj_ne0, int proj_ne1, size_t proj_bytes, int proj_b_len,
    int fc1_ne0, int fc1_ne1, size_t fc1_bytes, int fc1_b_len, int fc2_ne0, int fc2_ne1, size_t fc2_bytes,
    int fc2_b_len);
VXG_API int VXGgml_Qwen21VisionEncoderF32(
    const VXGgmlTensorView2DDesc* hidden, int n_blocks, float eps, float scale, int rope_rows, int heads,
    int head_dim, int rope_half, const float* rope_cos, const float* rope_sin, const float* const* ln1_w,
    const float* const* ln1_b, const float* const* qkv_w, const float* const* qkv_b, const float* const* proj_w,
    const float* const* proj_b, const float* const* ln2_w, const float* const* ln2_b, const float* const* fc1_w,
    const float* const* fc1_b, const float* const* fc2_w, const float* const* fc2_b, int ln_dim, int qkv_ne0,
    int qkv_ne1, size_t qkv_bytes, int qkv_b_len, int proj_ne0, int proj_ne1, size_t proj_bytes, int proj_b_len,
    int fc1_ne0, int fc1_ne1, size_t fc1_bytes, int fc1_b_len, int fc2_ne0, int fc2_ne1, size_t fc2_bytes,
    int fc2_b_len);

/* 1 to 128 RMS-norm blocks: per-head RMS-normed Q and K, then a gated SiLU MLP whose
   gate is clamped above at clamp_limit and up to [-clamp_limit, clamp_limit] when
   clamp_limit > 0. gate_w and up_w are (mlp_dim, ffn_dim), down_w (ffn_dim, mlp_dim). */
VXG_API int VXGgml_GlmVisionEncoderF32(
    const VXGgmlTensorView2DDesc* hidden, int n_blocks, float eps, float scale, float clamp_limit, int rope_rows,
    int heads, int head_dim, int rope_half, const float* rope_cos, const float* rope_sin,
    const float* const* norm1_w, const float* const* qkv_w, const float* const* qkv_b, const float* const* q_norm_w,
    const float* const* k_norm_w, const float* const* proj_w, const float* const* proj_b,
    const float* const* norm2_w, const float* const* gate_w, const float* const* gate_b, const float* const* up_w,
    const float* const* up_b, const float* const* down_w, const float* const* down_b, int norm_dim, int qkv_ne0,
    int qkv_ne1, size_t qkv_bytes, int proj_ne0, int proj_ne1, size_t proj_bytes, int mlp_dim, int ffn_dim,
    size_t gate_up_bytes, size_t down_bytes);

/* One block with two-dimensional rotary positions (pos_x rotates channels [0, head_dim/2)
   of each head, pos_y the rest; head_dim a multiple of 4) and clamped projections:
   clamps holds 28 floats, (in_min, in_max, out_min, out_max) for q, k, v, o, gate, up
   and down in turn; a range of (<= -3e38, >= 3e38) is not applied. `unused` is ignored. */
VXG_API int VXGgml_FusedGemma4VisionBlockF32(
    const VXGgmlTensorView2DDesc* hidden, float eps, const float* ln1_w, const float* q_w, int q_ne0, int q_ne1,
    size_t q_bytes, const float* k_w, int k_ne0, int k_ne1, size_t k_bytes, const float* v_w, int v_ne0, int v_ne1,
    size_t v_bytes, const float* q_norm_w, const float* k_norm_w, const float* post_attn_norm_w, const float* o_w,
    int o_ne0, int o_ne1, size_t o_bytes, const int* pos_x, const int* pos_y, float rope_theta,
    const float* pre_ffn_norm_w, const float* gate_w, int gate_ne0, int gate_ne1, size_t gate_bytes,
    const float* up_w, int up_ne0, int up_ne1, size_t up_bytes, const float* down_w, int down_ne0, int down_ne1,
    size_t down_bytes, const float* post_ffn_norm_w, const float* clamps, int unused, int heads, int head_dim);

VXG_EXTERN_C_END

#endif
