#ifndef GRAPHOPS_GEMMA4_MOE_H
#define GRAPHOPS_GEMMA4_MOE_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* One layer of a Gemma 4 mixture-of-experts model, 504 bytes, filled by the front-end.
   Pointers are host addresses of caller memory (0 where optional and absent). A matrix
   is its pointer, ggml type, ne0 (input width), ne1 (output width) and byte size; the
   expert matrices are 3-D [ne0, ne1, n_expert]. Key/value caches are head-major:
   n_kv_heads blocks of kv_rows rows of head_dim values of kv_type (F32 or F16); a
   sliding layer's cache is a ring. struct_size must be 504. */
typedef struct VXGgmlGemma4MoeLayerDesc {
    float* hidden;
    const float* attn_norm;
    const void* wq; /* fused query+key+value projection when separate_kv is 0 */
    const void* wk;
    const void* wv;
    const float* attn_q_norm;
    const float* attn_k_norm;
    const void* wo;
    const float* attn_post_norm;
    void* k_cache;
    void* v_cache;
    const float* rope_freqs;
    const float* ffn_norm;
    const void* ffn_gate_up; /* gate rows, then up rows */
    const void* ffn_down;
    const float* ffn_post_norm_1;
    const float* ffn_gate_inp; /* F32 [n_embd, n_expert] */
    const float* ffn_gate_inp_scale;
    const float* ffn_norm_2;
    const void* ffn_gate_up_exps;
    const void* ffn_down_exps;
    const float* ffn_down_exps_scale;
    const float* ffn_post_norm_2;
    const float* ffn_post_norm;
    int64_t wq_ne0, wq_ne1;
    uint64_t wq_bytes;
    int64_t wk_ne0, wk_ne1;
    uint64_t wk_bytes;
    int64_t wv_ne0, wv_ne1;
    uint64_t wv_bytes;
    int64_t wo_ne0, wo_ne1;
    uint64_t wo_bytes;
    int64_t ffn_gate_up_ne0, ffn_gate_up_ne1;
    uint64_t ffn_gate_up_bytes;
    int64_t ffn_down_ne0, ffn_down_ne1;
    uint64_t ffn_down_bytes;
    int64_t ffn_gate_up_exps_ne0, ffn_gate_up_exps_ne1;
    uint64_t ffn_gate_up_exps_bytes;
    int64_t ffn_down_exps_ne0, ffn_down_exps_ne1;
    uint64_t ffn_down_exps_bytes;
    int struct_size;
    int n_embd;
    int n_heads;
    int n_kv_heads;
    int head_dim;
    int kv_rows;
    int is_swa;
    int kv_shared; /* reads the caches given and writes nothing */
    int swa_window;
    int position;
    int n_rot;
    int kv_type;
    int n_expert;
    int n_expert_used;
    int n_rope_freqs;
    int wq_type, wk_type, wv_type, wo_type;
    int ffn_gate_up_type, ffn_down_type, ffn_gate_up_exps_type, ffn_down_exps_type;
    int separate_kv;
    int host_experts; /* the routed experts run on the CPU */
    float eps;
    float rope_base;
    float router_scale;
    float layer_scale;
    int reserved;
} VXGgmlGemma4MoeLayerDesc;

/* One token through one layer: hidden (in the record) is replaced by the layer's output
   and the token's key and value rows are written at position (a ring: position mod
   kv_rows), except on a kv_shared layer. */
VXG_API int VXGgml_Gemma4MoELayerDecode(const VXGgmlGemma4MoeLayerDesc* layer);

/* One token through the whole model of n_layers records (their hidden and position are
   not read). The output is logits[n_vocab] when logits, output and output_norm are given
   and n_vocab > 0, else the final hidden state in hidden. With tp_plan_out and an
   effective degree of 2 or more the call returns the rank's plan instead of computing
   (only where decode graphs are kept). */
VXG_API int VXGgml_Gemma4MoEModelDecode(const VXGgmlGemma4MoeLayerDesc* layers, int n_layers, float* hidden,
                                        int n_embd, int position, float* logits, float final_softcap, int n_vocab,
                                        const void* output, int output_type, int64_t output_ne0,
                                        int64_t output_ne1, uint64_t output_bytes, const float* output_norm,
                                        int tp_degree, void** tp_plan_out);

/* Drops every kept Gemma 4 mixture-of-experts decode graph on every rank. */
VXG_API void VXGgml_Gemma4MoEResetDecodeCache(void);

/* n_rows candidate rows at position .. position + n_rows - 1 through every layer in one
   graph: keys and values written into the caches, hidden in the rows [n_rows][n_embd],
   out their last-layer hidden states (no head). 0 without a message for fewer than 2 rows. */
VXG_API int VXGgml_Gemma4MoEModelVerify(const VXGgmlGemma4MoeLayerDesc* layers, int n_layers, float* hidden,
                                        int n_embd, int position, int n_rows, const uint8_t* bidir_rows,
                                        int tp_degree, void** tp_plan_out);

VXG_EXTERN_C_END

#endif
