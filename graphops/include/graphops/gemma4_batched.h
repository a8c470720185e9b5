#ifndef GRAPHOPS_GEMMA4_BATCHED_H
#define GRAPHOPS_GEMMA4_BATCHED_H

#include <stdint.h>

#include "graphops/api.h"
#include "graphops/gemma4_moe.h"

VXG_EXTERN_C_BEGIN

/* One token for each of n_seqs independent sequences of a dense Gemma 4 model in one
   graph. Per-layer arrays hold n_layers entries; k_caches, v_caches and kv_rows hold
   n_layers x n_seqs entries, layer-major (entry l * n_seqs + s). hidden is
   [n_seqs][n_embd], logits [n_seqs][n_vocab], ple_inputs [n_seqs][n_layers * ple_dim].
   reserved is not read. Returns 1, or 0 with the thread's last error set. */
VXG_API int VXGgml_Gemma4ModelDecodeBatched(
    const float* hidden, int n_embd, int n_layers, int n_seqs, const float* const* attn_norm, const void* const* wq,
    const float* const* attn_q_norm, const float* const* attn_k_norm, const void* const* wo,
    const float* const* attn_post_norm, const float* const* ffn_norm, const void* const* ffn_gate_up,
    const void* const* ffn_down, const float* const* ffn_post_norm, void* const* k_caches, void* const* v_caches,
    const int* head_dims, const int* n_kv_heads, const int* kv_rows, const int* swa_layers, const float* rope_bases,
    const float* layer_scales, const int* wq_type, const int64_t* wq_ne0, const int64_t* wq_ne1,
    const int64_t* wq_bytes, const int* wo_type, const int64_t* wo_ne0, const int64_t* wo_ne1,
    const int64_t* wo_bytes, const int* ffn_gate_up_type, const int64_t* ffn_gate_up_ne0,
    const int64_t* ffn_gate_up_ne1, const int64_t* ffn_gate_up_bytes, const int* ffn_down_type,
    const int64_t* ffn_down_ne0, const int64_t* ffn_down_ne1, const int64_t* ffn_down_bytes, int n_heads,
    const int* positions, float eps, int reserved, const float* rope_freqs, int n_rope_freqs, const int* n_rots,
    int kv_type, const void* const* wk, const int* wk_type, const int64_t* wk_ne0, const int64_t* wk_ne1,
    const int64_t* wk_bytes, const void* const* wv, const int* wv_type, const int64_t* wv_ne0,
    const int64_t* wv_ne1, const int64_t* wv_bytes, float* logits, int n_vocab, const void* output,
    int output_type, int64_t output_ne0, int64_t output_ne1, int64_t output_bytes, const float* output_norm,
    float final_softcap, const int* kv_sources, const float* ple_inputs, int ple_dim, const void* const* ple_gate,
    const int* ple_gate_type, const int64_t* ple_gate_ne0, const int64_t* ple_gate_ne1,
    const int64_t* ple_gate_bytes, const void* const* ple_proj, const int* ple_proj_type,
    const int64_t* ple_proj_ne0, const int64_t* ple_proj_ne1, const int64_t* ple_proj_bytes,
    const float* const* ple_post_norm, const void* ple_tok_embd, int ple_tok_embd_type, int64_t ple_tok_embd_ne0,
    int64_t ple_tok_embd_ne1, int64_t ple_tok_embd_bytes, const int* tokens, const void* ple_model_proj,
    int ple_model_proj_type, int64_t ple_model_proj_ne0, int64_t ple_model_proj_ne1, int64_t ple_model_proj_bytes,
    const float* ple_proj_norm);

/* Drops every kept graph of the dense batched decode. */
VXG_API void VXGgml_Gemma4ResetBatchedDecodeCache(void);

/* One token for each of n_seqs sequences of a Gemma 4 mixture-of-experts model: layers
   are n_layers records (their own caches, positions and hidden are not read); k_caches
   and v_caches hold n_layers x n_seqs entries, layer-major. */
VXG_API int VXGgml_Gemma4MoEModelDecodeBatched(const VXGgmlGemma4MoeLayerDesc* layers, int n_layers, int n_seqs,
                                               const float* hidden, void* const* k_caches, void* const* v_caches,
                                               const int* positions, float* logits, float final_softcap, int n_vocab,
                                               const void* output, int output_type, int64_t output_ne0,
                                               int64_t output_ne1, int64_t output_bytes, const float* output_norm);

/* Drops every kept graph of the mixture-of-experts batched decode. */
VXG_API void VXGgml_Gemma4ResetMoEBatchedDecodeCache(void);

VXG_EXTERN_C_END

#endif
