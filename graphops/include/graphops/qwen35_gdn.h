#ifndef GRAPHOPS_QWEN35_GDN_H
#define GRAPHOPS_QWEN35_GDN_H

#include <stdint.h>

#include "graphops/api.h"
#include "graphops/descriptors.h"

VXG_EXTERN_C_BEGIN

/* The gated delta rule over T tokens of H heads (key and value width D) on the caller's
   F32 views, in chunks of chunk_size tokens (a power of two), then the gated RMS norm:
   q, k, v, z and gated_out [T, H, D], alpha (log decay) and beta [T, H], state [H, D, D]
   (row: value dimension, column: key dimension) updated in place. gate 1: sigmoid(z),
   otherwise SiLU(z). reserved0 and reserved1 are not read. */
VXG_API int VXGgml_GatedDeltaNetChunkedF32(const VXGgmlTensorView3DDesc* q, const VXGgmlTensorView3DDesc* k,
                                           const VXGgmlTensorView3DDesc* v, const VXGgmlTensorView3DDesc* z,
                                           const VXGgmlTensorView2DDesc* alpha, const VXGgmlTensorView2DDesc* beta,
                                           const VXGgmlTensorView3DDesc* state,
                                           const VXGgmlTensorView3DDesc* gated_out, float eps, const void* reserved0,
                                           const void* reserved1, const float* ssm_norm_w, int chunk_size, int gate);

/* One Qwen 3.5 gated-delta-net layer over N prompt tokens, in place on hidden [N][H]:
   input norm, the qkv, z, beta and alpha projections, the causal convolution continued
   from conv_state_in [conv channels][C - 1], the delta rule continued from
   delta_state_in [Hv][Dv][Dk], the gated norm, the out projection and the residual.
   The new states go to the out buffers (which may be the in buffers). */
VXG_API int VXGgml_Qwen35RecurrentLayerPrefill(
    float* hidden, int H, int N, const float* input_norm, const void* qkv_w, int qkv_type, int64_t qkv_ne0,
    int64_t qkv_ne1, uint64_t qkv_bytes, const void* z_w, int z_type, int64_t z_ne0, int64_t z_ne1,
    uint64_t z_bytes, const void* beta_w, int beta_type, int64_t beta_ne0, int64_t beta_ne1, uint64_t beta_bytes,
    const void* alpha_w, int alpha_type, int64_t alpha_ne0, int64_t alpha_ne1, uint64_t alpha_bytes,
    const void* out_w, int out_type, int64_t out_ne0, int64_t out_ne1, uint64_t out_bytes, const float* conv_w,
    const float* dt_bias, const float* A, const float* ssm_norm, const float* conv_state_in,
    const float* delta_state_in, float* conv_state_out, float* delta_state_out, int C, int Dk, int Dv, int Hk,
    int Hv, float eps);

/* One rank's share of the heads of a Qwen 3.5 gated-delta-net layer over N tokens: the
   packed in-projection [H -> P] (queries, keys, values, z, beta, alpha), convolution,
   delta rule and gated norm; output receives [N][Hv * D]. The states live in the rank's
   device copies of conv_state and delta_state (seeded from them, never written back). */
VXG_API int VXGgml_Qwen35GdnLayerTP(const float* hidden, int H, int N, const float* input_norm, const void* in_proj,
                                    int in_proj_type, int64_t in_proj_ne0, int64_t in_proj_ne1,
                                    uint64_t in_proj_bytes, const float* conv_w, const float* dt_bias,
                                    const float* A, const float* ssm_norm, float* conv_state, float* delta_state,
                                    float* output, int P, int conv_channels, int key_width, int value_width, int Hk,
                                    int Hv, int Dk, int Dv, int C, float eps);

/* Frees every rank's kept tensor-parallel gated-delta-net layer graph. */
VXG_API void VXGgml_Qwen35GdnDropTpGraphs(void);

VXG_EXTERN_C_END

#endif
