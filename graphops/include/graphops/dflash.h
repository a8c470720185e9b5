#ifndef GRAPHOPS_DFLASH_H
#define GRAPHOPS_DFLASH_H

#include <stdint.h>

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* The DFlash block drafter. Weights are host pointers with their ggml type, ne0, ne1 and
   byte size; per-layer arguments are host arrays with one entry per draft layer. The
   draft key/value caches are head-major: n_kv_heads blocks of kv_rows (ctx_rows) rows of
   head_dim values of kv_type (0 F32, 1 F16). */

/* Projects and normalises count rows of target features [feat_width, count] and writes
   every draft layer's key and value rows for them at cache rows slots (each in
   0 .. kv_rows - 1), the keys rotated at positions. features may be null on a replay of
   a kept graph: the previous rows are used again. */
VXG_API int VXGgml_DFlashInject(const float* features, int feat_width, int count, const int64_t* slots,
                                const int32_t* positions, int n_layers, int n_embd, int head_dim, float eps,
                                float freq_base, float freq_scale, int n_kv_heads, int kv_rows, const void* fc,
                                int fc_type, int64_t fc_ne0, int64_t fc_ne1, uint64_t fc_bytes, const float* fc_norm,
                                const void* const* wk, const int* wk_type, const int64_t* wk_ne0,
                                const int64_t* wk_ne1, const uint64_t* wk_bytes, const void* const* wv,
                                const int* wv_type, const int64_t* wv_ne0, const int64_t* wv_ne1,
                                const uint64_t* wv_bytes, const float* const* k_norm, void* const* k_cache,
                                void* const* v_cache, int kv_type);

/* Runs the draft model once over a block of n_block tokens against the injected context
   (cache rows j with 0 <= ctx_positions[j] < positions[0], within sliding_window when it
   is positive) and the block itself. Argmax mode writes each row's most probable token
   and its probability to out_ids and out_probs. Selector mode (sel_dim and sel_top_k
   positive, its tables and outputs given) writes the top-k candidates of rows
   1 .. n_block - 1 to out_topk_ids and to out_scores the k first-row scores followed by
   a k x k transition block per row 2 .. n_block - 1 (previous candidate major). */
VXG_API int VXGgml_DFlashDraftBlock(
    const int32_t* tokens, int n_block, const int32_t* positions, int n_layers, int n_embd, int head_dim,
    int n_heads, int n_kv_heads, float eps, float freq_base, float freq_scale, float attn_scale, float logit_scale,
    float logit_softcap, int ctx_rows, const int32_t* ctx_positions, int sliding_window,
    const float* const* attn_norm, const void* const* wq, const int* wq_type, const int64_t* wq_ne0,
    const int64_t* wq_ne1, const uint64_t* wq_bytes, const void* const* wk, const int* wk_type,
    const int64_t* wk_ne0, const int64_t* wk_ne1, const uint64_t* wk_bytes, const void* const* wv,
    const int* wv_type, const int64_t* wv_ne0, const int64_t* wv_ne1, const uint64_t* wv_bytes,
    const float* const* q_norm, const float* const* k_norm, const void* const* wo, const int* wo_type,
    const int64_t* wo_ne0, const int64_t* wo_ne1, const uint64_t* wo_bytes, const float* const* ffn_norm,
    const void* const* ffn_gate, const int* ffn_gate_type, const int64_t* ffn_gate_ne0,
    const int64_t* ffn_gate_ne1, const uint64_t* ffn_gate_bytes, const void* const* ffn_up,
    const int* ffn_up_type, const int64_t* ffn_up_ne0, const int64_t* ffn_up_ne1, const uint64_t* ffn_up_bytes,
    const void* const* ffn_down, const int* ffn_down_type, const int64_t* ffn_down_ne0,
    const int64_t* ffn_down_ne1, const uint64_t* ffn_down_bytes, void* const* k_cache, void* const* v_cache,
    int kv_type, const float* output_norm, const void* tok_embd, int tok_embd_type, int64_t tok_embd_ne0,
    int64_t tok_embd_ne1, uint64_t tok_embd_bytes, const void* lm_head, int lm_head_type, int64_t lm_head_ne0,
    int64_t lm_head_ne1, uint64_t lm_head_bytes, int n_vocab, int32_t* out_ids, float* out_probs, int conv_taps,
    int conv_group_width, int conv_groups, const float* const* conv_attn_w, const void* const* conv_attn_gate,
    const int* conv_attn_gate_type, const int64_t* conv_attn_gate_ne0, const int64_t* conv_attn_gate_ne1,
    const uint64_t* conv_attn_gate_bytes, const float* const* conv_ffn_w, const void* const* conv_ffn_gate,
    const int* conv_ffn_gate_type, const int64_t* conv_ffn_gate_ne0, const int64_t* conv_ffn_gate_ne1,
    const uint64_t* conv_ffn_gate_bytes, int sel_dim, int sel_top_k, const void* sel_proj, int sel_proj_type,
    int64_t sel_proj_ne0, int64_t sel_proj_ne1, uint64_t sel_proj_bytes, const void* sel_prev_embd,
    int sel_prev_embd_type, int64_t sel_prev_embd_ne0, int64_t sel_prev_embd_ne1, uint64_t sel_prev_embd_bytes,
    const void* sel_cand_embd, int sel_cand_embd_type, int64_t sel_cand_embd_ne0, int64_t sel_cand_embd_ne1,
    uint64_t sel_cand_embd_bytes, float* out_scores, int32_t* out_topk_ids);

/* Empties the kept inject and draft graphs of every rank. */
VXG_API void VXGgml_DFlashResetCaches(void);

VXG_EXTERN_C_END

#endif
