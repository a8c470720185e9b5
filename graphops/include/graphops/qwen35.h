#ifndef GRAPHOPS_QWEN35_H
#define GRAPHOPS_QWEN35_H

#include <stddef.h>
#include <stdint.h>

#include "graphops/api.h"
#include "graphops/record_size.h"

VXG_EXTERN_C_BEGIN

/* One layer of a Qwen 3.5 hybrid model as the front-end lays it out: 824 bytes, fixed
   offsets. kind 0 is a gated attention layer, any other value a gated-delta-net layer;
   is_moe selects the mixture-of-experts feed-forward block. A matrix has a pointer, a
   ggml type and a shape triple (ne0 input width, ne1 output width, byte size). Key/value
   caches of the single-token decode are head-major (n_kv_heads blocks of kv_rows rows of
   head_dim values). */
typedef struct VXGgmlQwen35Shape {
    int64_t ne0;
    int64_t ne1;
    uint64_t bytes;
} VXGgmlQwen35Shape;

typedef struct VXGgmlQwen35LayerDesc {
    const float* attn_norm;
    const float* post_attn_norm;
    const void* wq;
    const float* q_norm;
    const float* k_norm;
    const void* wo;
    void* k_cache;
    void* v_cache;
    const void* ssm_in_qkv;
    const void* ssm_in_z;
    const void* ssm_in_beta;
    const void* ssm_in_alpha;
    const float* ssm_conv1d;
    const float* ssm_dt_bias;
    const float* ssm_a;
    const float* ssm_norm;
    const void* ssm_out;
    float* conv_state;
    float* ssm_state;
    float* conv_state_out;
    float* ssm_state_out;
    const void* ffn_gate_up;
    const void* ffn_down;
    const void* wk;
    const void* wv;
    const void* ffn_gate_inp;
    const void* ffn_gate_exps;
    const void* ffn_up_exps;
    const void* ffn_down_exps;
    const void* ffn_gate_shexp;
    const void* ffn_up_shexp;
    const void* ffn_down_shexp;
    const float* ffn_gate_inp_shexp;
    const void* ffn_gate;
    const void* ffn_up;
    const float* scale2; /* null, or 16 per-product scales */

    VXGgmlQwen35Shape wq_shape;
    VXGgmlQwen35Shape wo_shape;
    VXGgmlQwen35Shape wk_shape;
    VXGgmlQwen35Shape wv_shape;
    VXGgmlQwen35Shape ssm_in_qkv_shape;
    VXGgmlQwen35Shape ssm_in_z_shape;
    VXGgmlQwen35Shape ssm_in_beta_shape;
    VXGgmlQwen35Shape ssm_in_alpha_shape;
    VXGgmlQwen35Shape ssm_out_shape;
    VXGgmlQwen35Shape ffn_gate_up_shape;
    VXGgmlQwen35Shape ffn_down_shape;
    VXGgmlQwen35Shape ffn_gate_inp_shape;
    uint64_t ffn_gate_exps_bytes;
    uint64_t ffn_up_exps_bytes;
    uint64_t ffn_down_exps_bytes;
    VXGgmlQwen35Shape ffn_gate_shexp_shape;
    VXGgmlQwen35Shape ffn_up_shexp_shape;
    VXGgmlQwen35Shape ffn_down_shexp_shape;
    VXGgmlQwen35Shape ffn_gate_shape;
    VXGgmlQwen35Shape ffn_up_shape;

    int32_t struct_size; /* 824 */
    int32_t kind;
    int32_t is_moe;
    int32_t wq_type;
    int32_t wo_type;
    int32_t ssm_in_qkv_type;
    int32_t ssm_in_z_type;
    int32_t ssm_in_beta_type;
    int32_t ssm_in_alpha_type;
    int32_t ssm_out_type;
    int32_t ffn_gate_up_type;
    int32_t ffn_down_type;
    int32_t n_ff;
    int32_t has_separate_kv;
    int32_t wk_type;
    int32_t wv_type;
    int32_t ffn_gate_inp_type;
    int32_t ffn_gate_exps_type;
    int32_t ffn_up_exps_type;
    int32_t ffn_down_exps_type;
    int32_t ffn_gate_shexp_type;
    int32_t ffn_up_shexp_type;
    int32_t ffn_down_shexp_type;
    int32_t experts_on_host;
    int32_t ffn_gate_type;
    int32_t ffn_up_type;
} VXGgmlQwen35LayerDesc;

VXG_RECORD_SIZE(VXGgmlQwen35LayerDesc, 824);

/* One token through a whole Qwen 3.5 hybrid model: layers[n_layers] records, hidden
   [n_embd] in (and out when the head is not folded), the token's key/value row at
   position in every attention cache, the delta-net states advanced in place (their
   device copies on the backend types that keep graphs). logits[n_vocab] receive the
   folded head's output when logits, lm_head and output_norm are given and n_vocab > 0.
   Argument 26 is reserved. Returns 1 on success, 0 with the last error set. */
VXG_API int VXGgml_Qwen35ModelDecode(
    const VXGgmlQwen35LayerDesc* layers, int n_layers, int reseed_state, float* hidden, int n_embd, int position,
    int position_delta, int n_heads, int n_kv_heads, int head_dim, int kv_rows, int n_rot, int rope_mode,
    int kv_type, int d_conv, int head_k_dim, int head_v_dim, int n_k_heads, int n_v_heads, float eps,
    float freq_base, float freq_scale, int n_expert, int n_expert_used, int n_ff_exp, int reserved, int norm_topk,
    float expert_weights_scale, float* logits, int n_vocab, const void* lm_head, int lm_head_type,
    int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes, const float* output_norm, int tp_degree,
    void** tp_plan_out);

/* The same with the token's row of the embedding table tok_embd looked up in the graph;
   needs the folded head. */
VXG_API int VXGgml_Qwen35ModelDecodeToken(
    const VXGgmlQwen35LayerDesc* layers, int n_layers, int reseed_state, int token_id, const void* tok_embd,
    int tok_embd_type, int64_t tok_embd_ne0, int64_t tok_embd_rows, int64_t tok_embd_bytes, int n_embd,
    int position, int position_delta, int n_heads, int n_kv_heads, int head_dim, int kv_rows, int n_rot,
    int rope_mode, int kv_type, int d_conv, int head_k_dim, int head_v_dim, int n_k_heads, int n_v_heads,
    float eps, float freq_base, float freq_scale, int n_expert, int n_expert_used, int n_ff_exp, int reserved,
    int norm_topk, float expert_weights_scale, float* logits, int n_vocab, const void* lm_head, int lm_head_type,
    int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes, const float* output_norm);

/* One token for each of n_seqs sequences (n_tokens must equal n_seqs) in one transient
   graph. hidden [n_embd, n_seqs] in and out (no final norm). Attention caches are shared
   and token-major (kv_rows rows of n_kv_heads x head_dim): token s writes row
   kv_dest_rows[s] and attends over window_rows[s * n_window ..], of which the first
   window_lens[s] are visible. Delta-net states hold n_seqs consecutive states, advanced
   in place; conv_state_out / ssm_state_out, when set, receive all of them. Argument 30
   is reserved. Returns 1 on success, 0 with the last error set. */
VXG_API int VXGgml_Qwen35ModelDecodeBatched(
    const VXGgmlQwen35LayerDesc* layers, int n_layers, float* hidden, int n_embd, int n_tokens, int n_seqs,
    const int32_t* positions, const int64_t* kv_dest_rows, const int32_t* window_rows, const int32_t* window_lens,
    int n_window, int kv_rows, int n_heads, int n_kv_heads, int head_dim, int n_rot, int rope_mode, int kv_type,
    int d_conv, int head_k_dim, int head_v_dim, int n_k_heads, int n_v_heads, float eps, float freq_base,
    float freq_scale, int n_expert, int n_expert_used, int n_ff_exp, int reserved, int norm_topk,
    float expert_weights_scale);

/* One gated attention layer for one token on raw host pointers: hidden [n_embd] in and
   out (input plus attention output); the token's key and value rows land at row
   position of the head-major host caches [head_dim, kv_rows, n_kv_heads]. wq is the
   fused query-gate-key-value projection. n_rot <= 0 rotates the whole head. Returns 1 on
   success, 0 with the last error set. */
VXG_API int VXGgml_Qwen35AttentionLayerDecode(
    float* hidden, int n_embd, const float* attn_norm, const void* wq, int wq_type, int64_t wq_ne0, int64_t wq_ne1,
    uint64_t wq_bytes, const float* q_norm, const float* k_norm, int head_dim, const void* wo, int wo_type,
    int64_t wo_ne0, int64_t wo_ne1, uint64_t wo_bytes, void* k_cache, void* v_cache, int n_heads, int n_kv_heads,
    int kv_rows, int position, int n_rot, int rope_mode, int kv_type, float eps, float freq_base, float freq_scale);

/* Drops every kept Qwen 3.5 decode graph. */
VXG_API void VXGgml_Qwen35ResetDecodeCache(void);

VXG_EXTERN_C_END

#ifdef __cplusplus
static_assert(offsetof(VXGgmlQwen35LayerDesc, scale2) == 280, "scale2 offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, wq_shape) == 288, "wq shape offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, ssm_in_qkv_shape) == 384, "ssm_in_qkv shape offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, ffn_gate_inp_shape) == 552, "router shape offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, ffn_gate_exps_bytes) == 576, "expert bytes offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, ffn_down_exps_bytes) == 592, "expert bytes offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, ffn_gate_shexp_shape) == 600, "shared expert offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, ffn_up_shape) == 696, "ffn_up shape offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, struct_size) == 720, "struct_size offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, has_separate_kv) == 772, "has_separate_kv offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, experts_on_host) == 812, "experts_on_host offset");
static_assert(offsetof(VXGgmlQwen35LayerDesc, ffn_up_type) == 820, "ffn_up_type offset");
#endif

#endif
