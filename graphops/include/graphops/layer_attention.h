#ifndef GRAPHOPS_LAYER_ATTENTION_H
#define GRAPHOPS_LAYER_ATTENTION_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* One query position against host key/value caches, head-major [head_dim, cache_rows,
   n_kv_heads] of ggml type cache_type (F32 or F16). The new key and value rows go into
   row position of every head of the caches' device copies (or of the caches themselves
   where they are read in place); out receives n_heads * head_dim values. */
VXG_API int VXGgml_FlashAttnDecodeF32(const float* q, const float* k_new, const float* v_new, void* k_cache,
                                      void* v_cache, float* out, int n_heads, int n_kv_heads, int head_dim,
                                      int cache_rows, int position, float scale, int cache_type);

/* The attention half of one GPT-OSS layer over positions start_pos .. start_pos +
   n_tokens - 1, in place on hidden. With fused_qkv, wq holds the query, key and value
   heads and wk, wv are not read. The span's rows go to the layer's device key/value
   windows (VXGgml_GptOssSyncKvCacheToHost) and to the host caches. */
VXG_API int VXGgml_GptOssAttentionLayerPrefill(
    float* hidden, int hidden_size, int n_tokens, const float* attn_norm, const void* wq, int wq_type,
    int64_t wq_ne0, int64_t wq_ne1, float rope_freq_base, float rope_freq_scale, float rms_eps, int64_t wq_bytes,
    const float* bq, int fused_qkv, const void* wk, int wk_type, int64_t wk_ne0, int64_t wk_ne1, int64_t wk_bytes,
    const float* bk, const void* wv, int wv_type, int64_t wv_ne0, int64_t wv_ne1, int64_t wv_bytes, const float* bv,
    const void* wo, int wo_type, int64_t wo_ne0, int64_t wo_ne1, int64_t wo_bytes, const float* bo, void* k_cache,
    void* v_cache, int n_heads, int n_kv_heads, int head_dim, int cache_rows, int start_pos, int sliding, int window,
    const float* sinks, int rope_dims, int rope_ctx_orig, int kv_type);

/* The gated attention half of one Qwen 3.5 layer over positions start_pos ..
   start_pos + n_tokens - 1, in place on hidden; the host caches receive the span's rows.
   With tp_degree > 1 and plan_out non-null the graph is left pending for
   VXGgml_TensorParallelExecutePlans and *plan_out receives its plan. */
VXG_API int VXGgml_Qwen35AttentionLayerPrefill(float* hidden, int hidden_size, int n_tokens, const float* attn_norm,
                                               const void* wqkv, int wqkv_type, int64_t wqkv_ne0, int64_t wqkv_ne1,
                                               float rope_freq_base, float rope_freq_scale, float rms_eps,
                                               int64_t wqkv_bytes, const float* q_norm, const float* k_norm,
                                               const void* wo, int wo_type, int64_t wo_ne0, int64_t wo_ne1,
                                               int64_t wo_bytes, void* k_cache, void* v_cache, int n_heads,
                                               int n_kv_heads, int head_dim, int cache_rows, int start_pos,
                                               int rope_dims, int rope_mode, int kv_type, int tp_degree,
                                               void** plan_out);

/* Frees every rank's pending Qwen 3.5 attention plan. */
VXG_API void VXGgml_Qwen35ReleaseAttentionTpGraphs(void);

/* One Gemma 4 decoder layer over positions start_pos .. start_pos + n_tokens - 1, in
   place on hidden. Weights are (pointer, ggml type, ne0, ne1, bytes); optional parts may
   be null. Sliding layers keep a ring of cache_rows rows. */
VXG_API int VXGgml_Gemma4LayerPrefill(
    float* hidden, int hidden_size, int n_tokens, const float* attn_norm, const void* wqkv, int wqkv_type,
    int64_t wqkv_ne0, int64_t wqkv_ne1, float rope_freq_base, float out_scale, float rms_eps, int64_t wqkv_bytes,
    const float* q_norm, const float* k_norm, const void* wo, int wo_type, int64_t wo_ne0, int64_t wo_ne1,
    int64_t wo_bytes, const float* post_attn_norm, const float* pre_ffn_norm, const void* w_gate_up,
    int gate_up_type, int64_t gate_up_ne0, int64_t gate_up_ne1, int64_t gate_up_bytes, const void* w_down,
    int down_type, int64_t down_ne0, int64_t down_ne1, int64_t down_bytes, const float* post_ffn_norm,
    void* k_cache, void* v_cache, int n_heads, int n_kv_heads, int head_dim, int cache_rows, int start_pos,
    int sliding, int window, int rope_dims, const float* rope_freq_factors, int n_freq_factors,
    const float* prior_k, const float* prior_v, int n_prior, const float* ple_input, int ple_dim,
    const void* ple_gate, int ple_gate_type, int64_t ple_gate_ne0, int64_t ple_gate_ne1, int64_t ple_gate_bytes,
    const void* ple_proj, int ple_proj_type, int64_t ple_proj_ne0, int64_t ple_proj_ne1, int64_t ple_proj_bytes,
    const float* ple_post_norm, float* k_out, float* v_out, int use_donor, const float* donor_k,
    const float* donor_v, int n_donor, int kv_type);

VXG_EXTERN_C_END

#endif
