#pragma once
/* Qwen 3.5 batched decode on a device arena: one greedy step for two or more sequences
   whose key/value rows and recurrent states stay on the device between steps. The host
   buffers stay authoritative: a sequence's new rows and states reach them when its slot
   is written back (a flush, another entry point touching them, eviction, a reset). */

#include <stdint.h>

#include "graphops/api.h"
#include "graphops/qwen35.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 1 on success, 0 on a failure before the graph ran and -1 when the graph ran
   and failed (the arena was written back and released); the last error is set on 0/-1.
   Entry seq + n_seqs x a of k_caches / v_caches is the a-th attention layer's cache of
   sequence seq, entry seq + n_seqs x d of conv_states / ssm_states the d-th delta-net
   layer's state. Argument 30 is reserved. */
VXG_API int VXGgml_Qwen35ArenaDecodeBatched(
    const VXGgmlQwen35LayerDesc* layers, int n_layers, int n_seqs, const int32_t* token_ids,
    const int32_t* positions, const int32_t* rope_positions, void* const* k_caches, void* const* v_caches,
    void* const* conv_states, void* const* ssm_states, const int32_t* state_from_host, const int32_t* cache_rows,
    int n_heads, int n_kv_heads, int head_dim, int n_rot, int rope_mode, int kv_type, int d_conv, int head_k_dim,
    int head_v_dim, int n_k_heads, int n_v_heads, float eps, float freq_base, float freq_scale, int n_expert,
    int n_expert_used, int n_ff_exp, int reserved, int norm_topk, float expert_weights_scale, float* logits,
    int n_vocab, const void* lm_head, int lm_head_type, int64_t lm_head_ne0, int64_t lm_head_ne1,
    int64_t lm_head_bytes, const float* output_norm, const void* tok_embd, int tok_embd_type, int64_t n_embd,
    int64_t tok_embd_rows, int64_t tok_embd_bytes, int32_t* out_tokens, int return_logits);

/* The same with the input rows given: hidden_rows holds n_embd floats per sequence. */
VXG_API int VXGgml_Qwen35ArenaDecodeBatchedHidden(
    const VXGgmlQwen35LayerDesc* layers, int n_layers, int n_seqs, const int32_t* token_ids,
    const int32_t* positions, const int32_t* rope_positions, void* const* k_caches, void* const* v_caches,
    void* const* conv_states, void* const* ssm_states, const int32_t* state_from_host, const int32_t* cache_rows,
    int n_heads, int n_kv_heads, int head_dim, int n_rot, int rope_mode, int kv_type, int d_conv, int head_k_dim,
    int head_v_dim, int n_k_heads, int n_v_heads, float eps, float freq_base, float freq_scale, int n_expert,
    int n_expert_used, int n_ff_exp, int reserved, int norm_topk, float expert_weights_scale, float* logits,
    int n_vocab, const void* lm_head, int lm_head_type, int64_t lm_head_ne0, int64_t lm_head_ne1,
    int64_t lm_head_bytes, const float* output_norm, const void* tok_embd, int tok_embd_type, int64_t n_embd,
    int64_t tok_embd_rows, int64_t tok_embd_bytes, int32_t* out_tokens, int return_logits,
    const float* hidden_rows);

/* Writes back and frees the arena slot holding host (any of its buffers); nothing when
   none does. */
VXG_API void VXGgml_Qwen35ArenaFlushHostPointer(const void* host);
/* Frees the arena slot holding host without writing back. */
VXG_API void VXGgml_Qwen35ArenaDiscardHostPointer(const void* host);
/* Writes back every slot and frees every arena. */
VXG_API void VXGgml_Qwen35ArenaResetBatchedDecodeCache(void);

#ifdef __cplusplus
}
#endif
