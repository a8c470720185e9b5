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

/* Verification of n_rows candidate rows at positions position .. position + n_rows - 1
   in one graph: the rows' keys and values are written into the caches, every row attends
   causally to the prefix and the rows before it (a window on sliding layers; rows marked
   in bidir_rows also see each other). hidden: in the rows, out their last hidden states
   (final-normed when the head is folded in: logits, output and output_norm given and
   n_vocab > 0). With tp_plan_out and an effective degree of 2 or more the call returns
   the rank's plan instead of computing. 1 on success; 0 on failure (also, without a
   message, for fewer than 2 rows or a global cache shorter than the rows' end). */
VXG_API int VXGgml_Gemma4ModelVerify(
    float* hidden, int n_embd, int n_layers, int n_rows, const float* const* attn_norm, const void* const* wq,
    const float* const* attn_q_norm, const float* const* attn_k_norm, const void* const* wo,
    const float* const* attn_post_norm, const float* const* ffn_norm, const void* const* ffn_gate_up,
    const void* const* ffn_down, const float* const* ffn_post_norm, void* const* k_caches, void* const* v_caches,
    const int* head_dims, const int* n_kv_heads, const int* kv_rows, const int* swa_layers, const float* rope_bases,
    const float* layer_scales, const int* wq_type, const int64_t* wq_ne0, const int64_t* wq_ne1,
    const uint64_t* wq_bytes, const int* wo_type, const int64_t* wo_ne0, const int64_t* wo_ne1,
    const uint64_t* wo_bytes, const int* ffn_gate_up_type, const int64_t* ffn_gate_up_ne0,
    const int64_t* ffn_gate_up_ne1, const uint64_t* ffn_gate_up_bytes, const int* ffn_down_type,
    const int64_t* ffn_down_ne0, const int64_t* ffn_down_ne1, const uint64_t* ffn_down_bytes, int n_heads,
    int position, const float* rope_freqs, int n_rope_freqs, const int* n_rots, int kv_type, const void* const* wk,
    const int* wk_type, const int64_t* wk_ne0, const int64_t* wk_ne1, const uint64_t* wk_bytes,
    const void* const* wv, const int* wv_type, const int64_t* wv_ne0, const int64_t* wv_ne1,
    const uint64_t* wv_bytes, const int* kv_sources, const float* ple_inputs, int ple_dim,
    const void* const* ple_gate, const int* ple_gate_type, const int64_t* ple_gate_ne0,
    const int64_t* ple_gate_ne1, const uint64_t* ple_gate_bytes, const void* const* ple_proj,
    const int* ple_proj_type, const int64_t* ple_proj_ne0, const int64_t* ple_proj_ne1,
    const uint64_t* ple_proj_bytes, const float* const* ple_post_norm, const uint8_t* bidir_rows,
    const void* ple_tok_embd, int ple_tok_embd_type, int64_t ple_tok_embd_ne0, int64_t ple_tok_embd_ne1,
    int64_t ple_tok_embd_bytes, const int* tokens, const void* ple_model_proj, int ple_model_proj_type,
    int64_t ple_model_proj_ne0, int64_t ple_model_proj_ne1, int64_t ple_model_proj_bytes,
    const float* ple_proj_norm, int tp_degree, void** tp_plan_out, const void* const* ffn_gate,
    const int* ffn_gate_type, const int64_t* ffn_gate_ne0, const int64_t* ffn_gate_ne1,
    const uint64_t* ffn_gate_bytes, const void* const* ffn_up, const int* ffn_up_type, const int64_t* ffn_up_ne0,
    const int64_t* ffn_up_ne1, const uint64_t* ffn_up_bytes, float* logits, int n_vocab, const void* output,
    int output_type, int64_t output_ne0, int64_t output_ne1, int64_t output_bytes, const float* output_norm,
    float eps, float final_softcap);

/* Frees what plan-mode verifications left on every rank. */
VXG_API void VXGgml_Gemma4ReleaseVerifyTpGraphs(void);
VXG_API void VXGgml_Gemma4MoEReleaseVerifyTpGraphs(void);

/* One token of a draft model whose layers read the target model's caches (rows of the
   positions before position; nothing is written). logits[n_vocab] and hidden_out
   [n_embd_target], the next call's target_hidden. 1 on success; 0 on failure (also,
   without a message, for position below 1 or a global cache shorter than position). */
VXG_API int VXGgml_Gemma4DraftStep(
    int token, const float* target_hidden, int position, int n_embd_target, int n_embd, int n_layers, int n_heads,
    int n_vocab, int kv_type, const float* rope_freqs, int n_rope_freqs, const void* tok_embd, int tok_embd_type,
    int64_t tok_embd_ne0, int64_t tok_embd_ne1, uint64_t tok_embd_bytes, const void* pre_proj, int pre_proj_type,
    int64_t pre_proj_ne0, int64_t pre_proj_ne1, uint64_t pre_proj_bytes, const void* post_proj, int post_proj_type,
    int64_t post_proj_ne0, int64_t post_proj_ne1, uint64_t post_proj_bytes, const void* output, int output_type,
    int64_t output_ne0, int64_t output_ne1, uint64_t output_bytes, const float* output_norm,
    const float* const* attn_norm, const void* const* wq, const int* wq_type, const int64_t* wq_ne0,
    const int64_t* wq_ne1, const uint64_t* wq_bytes, const float* const* attn_q_norm, const void* const* wo,
    const int* wo_type, const int64_t* wo_ne0, const int64_t* wo_ne1, const uint64_t* wo_bytes,
    const float* const* attn_post_norm, const float* const* ffn_norm, const void* const* ffn_gate,
    const int* ffn_gate_type, const int64_t* ffn_gate_ne0, const int64_t* ffn_gate_ne1,
    const uint64_t* ffn_gate_bytes, const void* const* ffn_up, const int* ffn_up_type, const int64_t* ffn_up_ne0,
    const int64_t* ffn_up_ne1, const uint64_t* ffn_up_bytes, const void* const* ffn_down, const int* ffn_down_type,
    const int64_t* ffn_down_ne0, const int64_t* ffn_down_ne1, const uint64_t* ffn_down_bytes,
    const float* const* ffn_post_norm, const float* layer_scales, const int* head_dims, const int* n_kv_heads,
    const int* swa_layers, const float* rope_bases, const int* n_rots, void* const* k_caches,
    void* const* v_caches, const int* kv_rows, float* logits, float* hidden_out, float eps);

VXG_EXTERN_C_END

#endif
