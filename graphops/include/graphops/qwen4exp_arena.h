#ifndef GRAPHOPS_QWEN4EXP_ARENA_H
#define GRAPHOPS_QWEN4EXP_ARENA_H

#include <stdint.h>

#include "graphops/api.h"
#include "graphops/qwen4exp.h"

VXG_EXTERN_C_BEGIN

/* One greedy decode step for sequences (at least 2) of one model, each at its own
   position, in a device arena of the rank kept across calls. Per-layer arrays are indexed
   by absolute layer; the cache and state arrays are layer-major over the attention
   (key_caches, value_caches) or GDN layers (conv_states, delta_states), sequence i of
   layer a at a x sequences + i. A sequence is known by its first attention layer's key
   cache; its recurrent states must have been prefilled through the token span. Logits go
   to logits_out ([sequences][vocabulary]) when want_logits is set, greedy tokens to
   tokens_out when given. 1 success, 0 failure, -1 when the graph or a write-back failed. */
VXG_API int VXGgml_Qwen4ExpArenaDecodeBatched(
    const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpGdnArgs* gdn, const VXGgmlQwen4ExpAttnArgs* attn,
    const VXGgmlQwen4ExpHeadArgs* head, const VXGgmlQwen4ExpPleArgs* ple, const uint8_t* kinds, int layers,
    int ple_layer, int sequences, const int32_t* tokens, const int32_t* positions, const int32_t* rotary_positions,
    const int32_t* cache_rows, void* const* key_caches, void* const* value_caches, void* const* conv_states,
    void* const* delta_states, void* const* ple_states, const void* const* sequence_attn_records,
    const void* const* sequence_gdn_records, const void* const* sequence_ple_records,
    const VXGgmlQwen4ExpQsaArgs* const* qsa, const int32_t* const* position_histories,
    const int32_t* history_lengths, int H, int n, int M, int D, int Hq, int Hkv, int rotary_width, int Dk, int Dv,
    int Hk, int Hv, int C, int E, int K, int F, int S, int cache_type, const void* token_embedding,
    int token_embedding_type, int64_t token_embedding_width, int64_t vocabulary_rows,
    uint64_t token_embedding_bytes, const float* input_embeddings, const float* ple_inputs, float* logits_out,
    int32_t* tokens_out, int want_logits, int device, float rope_base, float rope_scale, float attention_scale,
    float eps);

/* Writes back and frees the arena slot of the sequence that p belongs to (any of its
   registered buffers); 1 also when none holds p, 0 with the last error on failure. */
VXG_API int VXGgml_Qwen4ExpArenaFlushHostPointerStatus(void* p);
VXG_API int VXGgml_Qwen4ExpArenaFlushHostPointer(void* p);
/* Writes back every claimed slot and frees every arena; a sequence that cannot be
   written back stays fenced until it is released. */
VXG_API void VXGgml_Qwen4ExpArenaResetBatchedDecodeCache(void);

VXG_EXTERN_C_END

#endif
