#ifndef GRAPHOPS_GEMMA4_H
#define GRAPHOPS_GEMMA4_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* One token through a whole dense Gemma 4 model. Arrays marked [L] hold one entry per
   layer. A matrix is five arguments: pointers [L], then ggml type, ne0 (input width), ne1
   (output width) and byte size [L]. Key/value caches are head-major: n_kv_heads blocks of
   kv_rows rows of head_dims values of kv_type (F32 or F16); a sliding layer's cache is a
   ring (position p in row p mod kv_rows), a global layer's holds row p at p. Layers whose
   kv_sources entry names an earlier layer read that layer's caches. The token's key and
   value rows are written into each owning layer's cache (its device copy where the
   library keeps one). The output is logits[n_vocab] when logits, output and output_norm
   are given and n_vocab > 0, else the final hidden state in hidden. With tp_plan_out and
   an effective tensor-parallel degree of 2 or more the call returns the rank's plan
   instead of computing (only where decode graphs are kept). */
VXG_API int VXGgml_Gemma4ModelDecode(
    float* hidden, int n_embd, int n_layers, const float* const* attn_norm, const void* const* wq,
    const float* const* attn_q_norm, const float* const* attn_k_norm, const void* const* wo,
    const float* const* attn_post_norm, const float* const* ffn_norm, const void* const* ffn_gate_up,
    const void* const* ffn_down, const float* const* ffn_post_norm, void* const* k_caches, void* const* v_caches,
    const int* head_dims, const int* n_kv_heads, const int* kv_rows, const int* swa_layers, const int* kv_sources,
    const float* rope_bases, const float* layer_scales, const int* wq_type, const int64_t* wq_ne0,
    const int64_t* wq_ne1, const uint64_t* wq_bytes, const int* wo_type, const int64_t* wo_ne0,
    const int64_t* wo_ne1, const uint64_t* wo_bytes, const int* ffn_gate_up_type, const int64_t* ffn_gate_up_ne0,
    const int64_t* ffn_gate_up_ne1, const uint64_t* ffn_gate_up_bytes, const int* ffn_down_type,
    const int64_t* ffn_down_ne0, const int64_t* ffn_down_ne1, const uint64_t* ffn_down_bytes, int n_heads,
    int position, int swa_window, const float* rope_freqs, int n_rope_freqs, const int* n_rots,
    const float* ple_inputs, int ple_dim, const void* const* ple_gate, const int* ple_gate_type,
    const int64_t* ple_gate_ne0, const int64_t* ple_gate_ne1, const uint64_t* ple_gate_bytes,
    const void* const* ple_proj, const int* ple_proj_type, const int64_t* ple_proj_ne0,
    const int64_t* ple_proj_ne1, const uint64_t* ple_proj_bytes, const float* const* ple_post_norm, int kv_type,
    const void* const* wk, const int* wk_type, const int64_t* wk_ne0, const int64_t* wk_ne1,
    const uint64_t* wk_bytes, const void* const* wv, const int* wv_type, const int64_t* wv_ne0,
    const int64_t* wv_ne1, const uint64_t* wv_bytes, float* logits, int n_vocab, const void* output,
    int output_type, int64_t output_ne0, int64_t output_ne1, uint64_t output_bytes, const float* output_norm,
    const void* ple_tok_embd, int ple_tok_embd_type, int64_t ple_tok_embd_ne0, int64_t ple_tok_embd_ne1,
    uint64_t ple_tok_embd_bytes, int token, const void* ple_model_proj, int ple_model_proj_type,
    int64_t ple_model_proj_ne0, int64_t ple_model_proj_ne1, uint64_t ple_model_proj_bytes,
    const float* ple_proj_norm, int tp_degree, void** tp_plan_out, const void* const* ffn_gate,
    const int* ffn_gate_type, const int64_t* ffn_gate_ne0, const int64_t* ffn_gate_ne1,
    const uint64_t* ffn_gate_bytes, const void* const* ffn_up, const int* ffn_up_type, const int64_t* ffn_up_ne0,
    const int64_t* ffn_up_ne1, const uint64_t* ffn_up_bytes, float eps, float final_softcap);

/* Drops every kept Gemma 4 decode graph on every rank. */
VXG_API void VXGgml_Gemma4ResetDecodeCache(void);

VXG_EXTERN_C_END

#endif
