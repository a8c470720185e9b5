#ifndef GRAPHOPS_DIFFUSION_H
#define GRAPHOPS_DIFFUSION_H

#include "graphops/api.h"
#include "graphops/record_size.h"

VXG_EXTERN_C_BEGIN

/* One layer of a diffusion language model, 528 bytes, filled by the front-end. Pointers
   are host addresses of caller memory (0 where optional and absent). A matrix is its
   pointer, ne0 (input width), ne1 (output width), byte size and ggml type; the expert
   matrices are 3-D [ne0, ne1, n_expert] with their bytes over all experts. The prefix
   caches are F32, n_kv_heads blocks of n_past rows of head_dim values; they are read,
   never written. size must be 528. */
typedef struct VXGgmlDiffusionLayerDesc {
    float* hidden; /* [n_tokens][n_embd], in and out of the layer entry */
    const float* attn_norm;
    const void* wq;
    const void* wk;
    const void* wv; /* read only when has_wv */
    const float* attn_q_norm;
    const float* attn_k_norm;
    const void* wo;
    const float* attn_post_norm;
    const float* k_cache;
    const float* v_cache;
    const float* rope_freqs;
    const float* ffn_norm;
    const void* ffn_gate;
    const void* ffn_up;
    const void* ffn_down;
    const float* ffn_post_norm_1;
    const float* ffn_gate_inp; /* F32 [n_embd, n_expert] */
    const float* ffn_gate_inp_scale;
    const float* ffn_pre_norm_2;
    const void* ffn_gate_up_exps; /* gate outputs, then up outputs, per expert */
    const void* ffn_down_exps;
    const float* ffn_exp_scale;
    const float* ffn_post_norm_2;
    const float* ffn_post_norm;
    int64_t wq_ne0, wq_ne1, wq_bytes;
    int64_t wk_ne0, wk_ne1, wk_bytes;
    int64_t wv_ne0, wv_ne1, wv_bytes;
    int64_t wo_ne0, wo_ne1, wo_bytes;
    int64_t ffn_gate_ne0, ffn_gate_ne1, ffn_gate_bytes;
    int64_t ffn_up_ne0, ffn_up_ne1, ffn_up_bytes;
    int64_t ffn_down_ne0, ffn_down_ne1, ffn_down_bytes;
    int64_t ffn_gate_up_exps_ne0, ffn_gate_up_exps_ne1, ffn_gate_up_exps_bytes;
    int64_t ffn_down_exps_ne0, ffn_down_exps_ne1, ffn_down_exps_bytes;
    int size;
    int n_embd;
    int n_tokens;
    int n_past; /* committed prefix rows: the block's first position */
    int n_heads;
    int n_kv_heads;
    int head_dim;
    int is_swa;
    int has_wv; /* 0: the values are the key projection's output */
    int swa_window;
    int n_rot;
    int n_expert;
    int n_expert_used;
    int n_rope_freqs;
    int wq_type, wk_type, wv_type, wo_type;
    int ffn_gate_type, ffn_up_type, ffn_down_type;
    int ffn_gate_up_exps_type, ffn_down_exps_type;
    int experts_on_host; /* the routed experts run on the CPU */
    float eps;
    float rope_base;
    float router_scale;
    float layer_scale;
} VXGgmlDiffusionLayerDesc;

VXG_RECORD_SIZE(VXGgmlDiffusionLayerDesc, 528);

/* One layer over the block's n_tokens rows at positions n_past .. n_past + n_tokens - 1,
   attending to the prefix caches and to every row of the block; hidden (in the record)
   is replaced by the layer's output. */
VXG_API int VXGgml_DiffusionDecodeLayer(const VXGgmlDiffusionLayerDesc* layer);

/* The block through n_layers records in one graph (their hidden, n_embd, n_tokens and
   n_past are not read; eps is the first record's). With output_norm, output and logits
   given and n_vocab > 0 the result is logits [n_tokens][n_vocab], else the final rows in
   hidden. */
VXG_API int VXGgml_DiffusionModelDecode(const VXGgmlDiffusionLayerDesc* layers, int n_layers, float* hidden,
                                        int n_embd, int n_tokens, int n_past, const float* output_norm,
                                        const void* output, float final_softcap, int output_type,
                                        int64_t output_ne0, int64_t output_ne1, int64_t output_bytes,
                                        float* logits, int n_vocab);

/* Final norm, output projection and soft-cap (when above 0) of n_rows hidden rows:
   logits [n_rows][n_vocab], the first n_vocab of output_ne1 logits of each row. */
VXG_API int VXGgml_DiffusionLmHead(const float* hidden, int n_embd, int n_rows, const float* output_norm,
                                   const void* output, int output_type, int64_t output_ne0, int64_t output_ne1,
                                   float eps, float final_softcap, int64_t output_bytes, float* logits,
                                   int n_vocab);

/* Not provided by this build: always 0 with the last error set. */
VXG_API int VXGgml_DiffusionLmHeadSample(void);

VXG_EXTERN_C_END

#endif
