#ifndef GRAPHOPS_HOST_MOE_H
#define GRAPHOPS_HOST_MOE_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* CPU threads of offloaded expert layers; 0 or less restores the automatic count. */
VXG_API void VXGgml_SetHostMoeThreads(int threads);
/* Expert-cache statistics; 0 when any pointer is null. */
VXG_API int VXGgml_HostMoeExpertCacheStats(int64_t* reserved, int64_t* budget, int64_t* calls, int64_t* hits,
                                           int64_t* misses);

/* Routed-expert feed-forward layer over n_tokens rows: hidden_out = sum over each row's n_used
   experts of weight x down(act(gate x, up x)). Expert matrices are [ne0, ne1, n_expert] of a ggml
   type with the expert outermost; an up pointer of NULL means gate holds the fused gate/up rows
   (or, for activation 3, the up projection). activation: 0 SwiGLU, 1 SwiGLU with alpha and
   limit, 2 GEGLU, 3 squared ReLU. experts_on_host nonzero: the weights stay in host memory. */
VXG_API int VXGgml_MoEFFNPrefillSwiGLUQuantF32(
    const float* input, float* hidden_out, int n_tokens, int hidden, int expert_width, int n_expert, int n_used,
    const int* expert_ids, const float* expert_weights, void* gate_data, int gate_type, int64_t gate_ne0,
    int64_t gate_ne1, int64_t gate_bytes, void* up_data, int up_type, int64_t up_ne0, int64_t up_ne1,
    int64_t up_bytes, void* down_data, int down_type, int64_t down_ne0, int64_t down_ne1, int64_t down_bytes,
    const float* gate_bias, const float* up_bias, const float* down_bias, int activation, float alpha, float limit,
    int experts_on_host);
/* The same layer in residual mode: residual_in_out += post_norm_w * rms_norm(expert sum, post_norm_eps). */
VXG_API int VXGgml_Gemma4MoEGEGLUResidualF32(
    const float* input, float* residual_in_out, const float* post_norm_w, int n_tokens, int hidden, int expert_width,
    int n_expert, int n_used, const int* expert_ids, const float* expert_weights, void* gate_data, int gate_type,
    int64_t gate_ne0, int64_t gate_ne1, int64_t gate_bytes, void* up_data, int up_type, int64_t up_ne0,
    int64_t up_ne1, int64_t up_bytes, void* down_data, int down_type, int64_t down_ne0, int64_t down_ne1,
    int64_t down_bytes, const float* gate_bias, const float* up_bias, const float* down_bias, int activation,
    int experts_on_host, float post_norm_eps, float alpha, float limit);

VXG_EXTERN_C_END

#endif
