#ifndef GRAPHOPS_GPTOSS_H
#define GRAPHOPS_GPTOSS_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* One decoder layer of a GPT-OSS model, 504 bytes. Pointers are host addresses (0 where
   optional and absent); the key and value caches are head-major: n_kv_heads blocks of
   cache_rows rows of head_dim values of kv_type (0 F32, 1 F16). size must be 504. The
   *_f16 copies, where set, replace their weight in the whole-model prefill only. */
typedef struct VXGgmlGptOssLayerDesc {
    const void* attn_norm;
    const void* wq;
    const void* bq;
    const void* wk;
    const void* bk;
    const void* wv;
    const void* bv;
    const void* wo;
    const void* bo;
    void* k_cache;
    void* v_cache;
    const void* sinks;
    const void* ffn_norm;
    const void* router;
    const void* router_bias;
    const void* gate_exps;
    const void* gate_bias;
    const void* up_exps;
    const void* up_bias;
    const void* down_exps;
    const void* down_bias;
    int64_t wq_ne0, wq_ne1, wq_bytes;
    int64_t wk_ne0, wk_ne1, wk_bytes;
    int64_t wv_ne0, wv_ne1, wv_bytes;
    int64_t wo_ne0, wo_ne1, wo_bytes;
    int64_t gate_ne0, gate_ne1, gate_bytes;
    int64_t up_ne0, up_ne1, up_bytes;
    int64_t down_ne0, down_ne1, down_bytes;
    int32_t size;
    int32_t hidden;
    int32_t n_heads;
    int32_t n_kv_heads;
    int32_t head_dim;
    int32_t cache_rows;
    int32_t sliding;
    int32_t window;
    int32_t rope_dims;
    int32_t rope_ctx_orig;
    int32_t kv_type;
    int32_t n_experts;
    int32_t n_experts_used;
    int32_t separate_qkv;
    int32_t wq_type;
    int32_t wk_type;
    int32_t wv_type;
    int32_t wo_type;
    int32_t gate_type;
    int32_t up_type;
    int32_t down_type;
    int32_t host_moe;
    float rms_eps;
    float rope_freq_base;
    float rope_freq_scale;
    float swiglu_alpha;
    float swiglu_limit;
    int32_t reserved;
    const void* wq_f16;
    const void* wk_f16;
    const void* wv_f16;
    const void* wo_f16;
    const void* gate_f16;
    const void* up_f16;
    const void* down_f16;
} VXGgmlGptOssLayerDesc;

/* Runs n_tokens consecutive positions start_pos .. through every layer and writes the
   logits of the last position. Keys and values stay in the device windows of the layer
   caches until VXGgml_GptOssSyncKvCacheToHost. */
VXG_API int VXGgml_GptOssModelPrefill(const VXGgmlGptOssLayerDesc* layers, int n_layers, const float* hidden_in,
                                      int hidden, int n_tokens, int start_pos, float* logits, int vocab,
                                      const void* lm_head, int lm_head_type, int64_t lm_head_ne0,
                                      int64_t lm_head_ne1, int64_t lm_head_bytes, const float* final_norm);
/* With plan_out, builds this rank's share and returns a plan for
   VXGgml_TensorParallelExecutePlans instead of computing. */
VXG_API int VXGgml_GptOssModelPrefillTP(const VXGgmlGptOssLayerDesc* layers, int n_layers, const float* hidden_in,
                                        int hidden, int n_tokens, int start_pos, float* logits, int vocab,
                                        const void* lm_head, int lm_head_type, int64_t lm_head_ne0,
                                        int64_t lm_head_ne1, int64_t lm_head_bytes, const float* final_norm,
                                        int tp_degree, void** plan_out);

/* Decodes the token at position: with logits, lm_head, final_norm and vocab >= 1 the
   logits are written, otherwise the last hidden state goes back into hidden. */
VXG_API int VXGgml_GptOssModelDecode(const VXGgmlGptOssLayerDesc* layers, int n_layers, void* hidden,
                                     int hidden_size, int position, void* logits, int vocab, const void* lm_head,
                                     int lm_head_type, int64_t lm_head_ne0, int64_t lm_head_ne1,
                                     int64_t lm_head_bytes, const void* final_norm);
VXG_API int VXGgml_GptOssModelDecodeTP(const VXGgmlGptOssLayerDesc* layers, int n_layers, void* hidden,
                                       int hidden_size, int position, void* logits, int vocab, const void* lm_head,
                                       int lm_head_type, int64_t lm_head_ne0, int64_t lm_head_ne1,
                                       int64_t lm_head_bytes, const void* final_norm, int tp_degree,
                                       void** plan_out);

/* Decodes one token for each of n_seqs >= 2 sequences of one model in one call. Each
   sequence has its own caches (k_caches and v_caches: n_layers x n_seqs pointers,
   layer-major), its cache_rows and its position; the records' own cache fields are not
   read. hidden: n_seqs rows of layers[0].hidden values. logits (n_seqs x vocab) are
   written when want_logits is non-zero, out_tokens (greedy, per sequence) when given. */
VXG_API int VXGgml_GptOssModelDecodeBatched(const VXGgmlGptOssLayerDesc* layers, int n_layers, int n_seqs,
                                            void* hidden, void** k_caches, void** v_caches, const int* cache_rows,
                                            const int* positions, void* logits, int vocab, const void* lm_head,
                                            int lm_head_type, int64_t lm_head_ne0, int64_t lm_head_ne1,
                                            int64_t lm_head_bytes, const void* final_norm, int* out_tokens,
                                            int want_logits);

/* Writes the rows the device holds for two host cache buffers back into them. 0 without
   a device window for either (the last error is then left as it was). */
VXG_API int VXGgml_GptOssSyncKvCacheToHost(const void* k_cache, const void* v_cache, int host_rows, int n_rows);

/* Forgets the device windows of the two buffers; both null: of every buffer. */
VXG_API void VXGgml_GptOssInvalidateKvCache(const void* k_cache, const void* v_cache);
/* Frees the kept decode graphs and pending prefill plans. */
VXG_API void VXGgml_GptOssResetDecodeCache(void);
/* Frees the batched-decode arenas. */
VXG_API void VXGgml_GptOssResetBatchedDecodeCache(void);

VXG_EXTERN_C_END

#endif
