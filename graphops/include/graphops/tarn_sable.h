#ifndef GRAPHOPS_TARN_SABLE_H
#define GRAPHOPS_TARN_SABLE_H

#include "graphops/api.h"
#include "graphops/descriptors.h"

VXG_EXTERN_C_BEGIN

/* A block of n_rows consecutive token rows of one sequence (positions n_past ..
   n_past + n_rows - 1) through a whole Tarn-Sable text decoder. Arrays of weights hold
   one entry per layer; a matrix is its pointers, then ggml type, ne0 (input width), ne1
   (output width) and byte size per layer. Key/value caches are head-major: n_kv_heads
   blocks of rows of head_dim values of kv_type, kv_capacity rows on global layers and
   ring_capacity rows (position p in row p mod ring_capacity) on sliding-window layers
   when ring_capacity >= 1. The embedding runs in the graph when tok_embd, token_ids and
   tok_embd_bytes > 0 are given, else hidden_data holds the input rows; the final norm and
   head run in the graph when output, output_norm, logits and n_vocab > 0 are given, else
   hidden_data receives the last hidden states. capture_hidden receives n_capture blocks
   of [n_rows][n_embd], the inputs of the layers capture_layers names. With plan_out and
   a tensor-parallel degree of 2 or more the call returns the rank's plan (a
   vxg::TpRankPlan owned by the library) instead of computing. 1 on success, else 0 with
   the last error set. A call whose rows plus the sliding window exceed the ring is
   refused: split it. */
VXG_API int VXGgml_TarnSableModelForward(
    float* hidden_data, int n_embd, int n_rows, int n_layers, const float* const* attn_norm, const void* const* wq,
    const void* const* wk, const void* const* wv, float eps, float post_eps, float rope_base, float rope_scale,
    float attn_scale, float logit_scale, float final_softcap, const void* const* attn_gate,
    const float* const* attn_q_norm, const float* const* attn_k_norm, const void* const* wo,
    const float* const* attn_post_norm, const float* const* ffn_norm, const void* const* ffn_gate_up,
    const void* const* ffn_down, const float* const* ffn_post_norm, void* const* k_caches, void* const* v_caches,
    const int* swa_layers, const int* wq_type, const int64_t* wq_ne0, const int64_t* wq_ne1,
    const int64_t* wq_bytes, const int* wk_type, const int64_t* wk_ne0, const int64_t* wk_ne1,
    const int64_t* wk_bytes, const int* wv_type, const int64_t* wv_ne0, const int64_t* wv_ne1,
    const int64_t* wv_bytes, const int* attn_gate_type, const int64_t* attn_gate_ne0, const int64_t* attn_gate_ne1,
    const int64_t* attn_gate_bytes, const int* wo_type, const int64_t* wo_ne0, const int64_t* wo_ne1,
    const int64_t* wo_bytes, const int* ffn_gate_up_type, const int64_t* ffn_gate_up_ne0,
    const int64_t* ffn_gate_up_ne1, const int64_t* ffn_gate_up_bytes, const int* ffn_down_type,
    const int64_t* ffn_down_ne0, const int64_t* ffn_down_ne1, const int64_t* ffn_down_bytes, int n_heads,
    int n_kv_heads, int head_dim, int kv_capacity, int ring_capacity, int n_past, int sliding_window, int kv_type,
    float* logits, int n_vocab, const void* output, int output_type, int64_t output_ne0, int64_t output_ne1,
    int64_t output_bytes, const float* output_norm, float* capture_hidden, const int* capture_layers,
    int n_capture, const void* tok_embd, int tok_embd_type, int64_t tok_embd_ne0, int64_t tok_embd_ne1,
    int64_t tok_embd_bytes, const int* token_ids, int logits_all, int tp_degree, void** plan_out);

/* Frees every kept forward graph of every rank. */
VXG_API void VXGgml_TarnSableResetDecodeCache(void);

/* Frees the graphs behind the plans the last plan-mode call of each rank returned. */
VXG_API void VXGgml_TarnSableReleaseTpGraphs(void);

/* One block of the Tarn-Sable vision encoder (392 bytes, little-endian, natural
   alignment). hidden is read and written in place: n_tokens x n_embd consecutive
   floats. Weights are ggml tensors of their own types; biases and norms F32. */
typedef struct TarnSableVisionBlockDesc {
    VXGgmlTensorView2DDesc hidden;
    const float* norm1_w;
    const float* norm1_b;
    const void* wq;
    const float* bq;
    const void* wk;
    const float* bk;
    const void* wv;
    const float* bv;
    const void* wo;
    const float* bo;
    const float* norm2_w;
    const float* norm2_b;
    const void* ffn_up;
    const float* ffn_up_b;
    const void* ffn_down;
    const float* ffn_down_b;
    const int32_t* rope_pos_a; /* [n_tokens] rotates the first half of each head */
    const int32_t* rope_pos_b; /* [n_tokens] rotates the second half */
    const int32_t* window_offsets; /* [n_windows + 1] row offsets of the attention windows */
    int64_t wq_ne0, wq_ne1, wq_bytes;
    int64_t wk_ne0, wk_ne1, wk_bytes;
    int64_t wv_ne0, wv_ne1, wv_bytes;
    int64_t wo_ne0, wo_ne1, wo_bytes;
    int64_t ffn_up_ne0, ffn_up_ne1, ffn_up_bytes;
    int64_t ffn_down_ne0, ffn_down_ne1, ffn_down_bytes;
    int32_t size; /* 392 */
    int32_t n_embd;
    int32_t n_ff;
    int32_t n_tokens;
    int32_t n_heads;
    int32_t head_dim;
    int32_t n_windows;
    int32_t full_attention; /* non-zero: one window over all rows */
    int32_t wq_type, wk_type, wv_type, wo_type, ffn_up_type, ffn_down_type;
    float eps;
    float rope_theta;
} TarnSableVisionBlockDesc;

/* 1 with hidden overwritten by the block's output, else 0 with the last error set. */
VXG_API int VXGgml_TarnSableVisionBlockQuantF32(const TarnSableVisionBlockDesc* desc);

VXG_EXTERN_C_END

#endif
