#ifndef GRAPHOPS_FUSED_BLOCKS_H
#define GRAPHOPS_FUSED_BLOCKS_H

#include "graphops/api.h"
#include "graphops/descriptors.h"

VXG_EXTERN_C_BEGIN

/* Pieces of a transformer layer in one graph on caller memory. Rows are tokens. A
   quantized weight is (pointer, ggml type, ne0 = input features, ne1 = output features,
   bytes); a gate_up weight holds 2 x half_dim outputs, gate first. Norm weights are float
   vectors of the hidden size. Plan-capable entries take a tensor-parallel degree and a
   plan output: with a plan output and a degree (or global degree) of at least 2 they
   return a plan for VXGgml_TensorParallelExecutePlans instead of computing. */

/* result = W . (rms_norm(input) * g) */
VXG_API int VXGgml_FusedRmsNormMatMulQuantF32(const VXGgmlTensorView2DDesc* result,
                                              const VXGgmlTensorView2DDesc* input, const float* norm_weight,
                                              int norm_count, const void* weight, int weight_type,
                                              int64_t weight_ne0, int64_t weight_ne1, float eps,
                                              uint64_t weight_bytes);
/* residual += W . input */
VXG_API int VXGgml_FusedMatMulQuantAddF32(const VXGgmlTensorView2DDesc* residual,
                                          const VXGgmlTensorView2DDesc* input, const void* weight, int weight_type,
                                          int64_t weight_ne0, int64_t weight_ne1, uint64_t weight_bytes,
                                          int tp_degree, void** plan_out);
/* residual += Wdown . swiglu(Wgate_up . (rms_norm(input) * g)); row slabs under the
   VX_GGML_FFN_GRAPH_BUDGET_MB budget. */
VXG_API int VXGgml_FusedFFNSwiGLUQuantF32(const VXGgmlTensorView2DDesc* residual, const VXGgmlTensorView2DDesc* input,
                                          const float* norm_weight, int norm_count, const void* gate_up,
                                          int gate_up_type, int64_t gate_up_ne0, int64_t gate_up_ne1, float eps,
                                          uint64_t gate_up_bytes, const void* down, int down_type, int64_t down_ne0,
                                          int64_t down_ne1, uint64_t down_bytes, int64_t half_dim, int tp_degree,
                                          void** plan_out);
/* output = Wdown . act(Wgate_up . (rms_norm(input) * g)); activation 1 GEGLU, else SwiGLU. */
VXG_API int VXGgml_FusedFFNActProjectQuantF32(const VXGgmlTensorView2DDesc* output,
                                              const VXGgmlTensorView2DDesc* input, const float* norm_weight,
                                              int norm_count, const void* gate_up, int gate_up_type,
                                              int64_t gate_up_ne0, int64_t gate_up_ne1, float eps,
                                              uint64_t gate_up_bytes, const void* down, int down_type,
                                              int64_t down_ne0, int64_t down_ne1, uint64_t down_bytes,
                                              int64_t half_dim, int activation);
/* residual += rms_norm(input) * g */
VXG_API int VXGgml_FusedRmsNormResidualAddF32(const VXGgmlTensorView2DDesc* residual,
                                              const VXGgmlTensorView2DDesc* input, const float* norm_weight,
                                              int norm_count, float eps);
/* residual += rms_norm(Wproj . (gelu(Wgate . residual) * per_layer_input)) * g */
VXG_API int VXGgml_FusedPleBlockQuantF32(const VXGgmlTensorView2DDesc* residual,
                                         const VXGgmlTensorView2DDesc* per_layer_input, const void* gate,
                                         int gate_type, int64_t gate_ne0, int64_t gate_ne1, uint64_t gate_bytes,
                                         const void* proj, int proj_type, int64_t proj_ne0, int64_t proj_ne1,
                                         uint64_t proj_bytes, const float* post_norm_weight, int post_norm_count,
                                         float eps);
/* h = residual + Wo . input; residual = h + Wdown . swiglu(Wgate_up . (rms_norm(h) * g)) */
VXG_API int VXGgml_FusedOutProjFFNQuantF32(const VXGgmlTensorView2DDesc* residual, const VXGgmlTensorView2DDesc* input,
                                           const void* out_proj, int out_proj_type, int64_t out_proj_ne0,
                                           int64_t out_proj_ne1, uint64_t out_proj_bytes, const float* norm_weight,
                                           float eps, int norm_count, const void* gate_up, int gate_up_type,
                                           int64_t gate_up_ne0, int64_t gate_up_ne1, uint64_t gate_up_bytes,
                                           const void* down, int down_type, int64_t down_ne0, int64_t down_ne1,
                                           uint64_t down_bytes, int64_t half_dim);
/* residual += Wo . input; normed_out = rms_norm(residual) * g; router_out = Wrouter . normed_out */
VXG_API int VXGgml_FusedOutProjNormRouterQuantF32(
    const VXGgmlTensorView2DDesc* residual, const VXGgmlTensorView2DDesc* input, const void* out_proj,
    int out_proj_type, int64_t out_proj_ne0, int64_t out_proj_ne1, uint64_t out_proj_bytes, const float* norm_weight,
    float eps, int norm_count, const VXGgmlTensorView2DDesc* normed_out, const void* router, int router_type,
    int64_t router_ne0, int64_t router_ne1, uint64_t router_bytes, const VXGgmlTensorView2DDesc* router_out);

/* Frees the graphs that plan-mode calls left pending on every rank. */
VXG_API void VXGgml_ReleaseFusedMatmulAddTpGraphs(void);
VXG_API void VXGgml_ReleaseFusedFfnTpGraphs(void);

/* Experts chosen by the caller, applied to every row and summed with one weight each;
   weight arrays hold one host pointer per expert, all of one type and shape per kind. */

/* result = sum_e w[e] . Wdown_e . relu(Wup_e . x)^2; 1 to 16 experts. */
VXG_API int VXGgml_MoEExpertsForwardF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* input,
                                        int num_experts, void** up, void** down, int up_type, int64_t up_ne0,
                                        int64_t up_ne1, uint64_t up_bytes, int down_type, int64_t down_ne0,
                                        int64_t down_ne1, uint64_t down_bytes, const float* routing_weights);
/* result = sum_e w[e] . Wdown_e . (silu(Wgate_e . x) * (Wup_e . x)); 1 to 32 experts. */
VXG_API int VXGgml_MoEExpertsSwiGLUForwardF32(const VXGgmlTensorView2DDesc* result,
                                              const VXGgmlTensorView2DDesc* input, int num_experts, void** gate,
                                              void** up, void** down, int gate_type, int64_t gate_ne0,
                                              int64_t gate_ne1, uint64_t gate_bytes, int up_type, int64_t up_ne0,
                                              int64_t up_ne1, uint64_t up_bytes, int down_type, int64_t down_ne0,
                                              int64_t down_ne1, uint64_t down_bytes, const float* routing_weights);
/* residual += sum_e w[e] . expert_e(x) + shared_scale . shared(x), SwiGLU experts; the
   shared term only with has_shared and all three shared pointers. */
VXG_API int VXGgml_MoEExpertsSwiGLUResidualF32(
    const VXGgmlTensorView2DDesc* residual, const VXGgmlTensorView2DDesc* input, int num_experts, void** gate,
    void** up, void** down, int gate_type, int64_t gate_ne0, int64_t gate_ne1, uint64_t gate_bytes, int up_type,
    int64_t up_ne0, int64_t up_ne1, uint64_t up_bytes, int down_type, int64_t down_ne0, int64_t down_ne1,
    uint64_t down_bytes, const float* routing_weights, int has_shared, const void* shared_gate,
    const void* shared_up, const void* shared_down, int shared_gate_type, int64_t shared_gate_ne0,
    int64_t shared_gate_ne1, uint64_t shared_gate_bytes, int shared_up_type, int64_t shared_up_ne0,
    int64_t shared_up_ne1, uint64_t shared_up_bytes, int shared_down_type, int64_t shared_down_ne0,
    int64_t shared_down_ne1, uint64_t shared_down_bytes, float shared_scale);

VXG_EXTERN_C_END

#endif
