#ifndef GRAPHOPS_NORM_ROPE_H
#define GRAPHOPS_NORM_ROPE_H

/* Normalisation over the last dimension with a learned scale and bias, its gradient,
   and rotary position embedding, on caller memory (4-D records in ggml order). */

#include "graphops/api.h"
#include "graphops/descriptors.h"
#include "graphops/op_codes.h"

VXG_EXTERN_C_BEGIN

/* result = norm(src) * gamma (+ beta), gamma and beta broadcast. */
VXG_API int VXGgml_NormF32(int32_t op, const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src,
                           const VXGgmlTensorView4DDesc* gamma, const VXGgmlTensorView4DDesc* beta, int32_t has_beta,
                           float eps);
/* Adds dL/dx into result, dL/dgamma into grad_gamma and dL/dbeta into grad_beta for
   L = sum(adj * norm(x) * gamma); gamma and the parameter gradients are [ne0, 1, 1, 1]. */
VXG_API int VXGgml_NormGradF32(int32_t op, const VXGgmlTensorView4DDesc* result,
                               const VXGgmlTensorView4DDesc* grad_gamma, const VXGgmlTensorView4DDesc* grad_beta,
                               const VXGgmlTensorView4DDesc* adj, const VXGgmlTensorView4DDesc* x,
                               const VXGgmlTensorView4DDesc* gamma, int32_t has_grad_beta, float eps);
/* Every row is one token; row j is at position start_pos + j mod seq_len (base 500000). */
VXG_API int VXGgml_RoPEF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src, int32_t seq_len,
                           int32_t start_pos, int32_t accumulate, int32_t backward);
/* One position per row; mode 0 (normal) or 2 (neox); the YaRN parameters go to ggml. */
VXG_API int VXGgml_RoPEExF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src,
                             const VXGgmlContiguousTensorDesc* positions, int32_t rope_dim, int32_t mode,
                             int32_t n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                             float attn_factor, float beta_fast, float beta_slow, int32_t accumulate,
                             int32_t backward);
/* As VXGgml_RoPEExF32 with rope_dim / 2 frequency factors (ignored when null or count < 1). */
VXG_API int VXGgml_RoPEExFreqFactorsF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src,
                                        const VXGgmlContiguousTensorDesc* positions, int32_t rope_dim, int32_t mode,
                                        int32_t n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                        float attn_factor, float beta_fast, float beta_slow, int32_t accumulate,
                                        int32_t backward, const float* freq_factors, int32_t freq_factor_count);
/* src [head dim, heads, tokens, 1] with 4 * tokens positions; mode 8, 24 or 40. */
VXG_API int VXGgml_RoPEMRoPEF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src,
                                const VXGgmlContiguousTensorDesc* positions, int32_t rope_dim, int32_t mode,
                                int32_t section0, int32_t section1, int32_t section2, float freq_base,
                                float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                float beta_slow, int32_t section3, int32_t n_ctx_orig);

VXG_EXTERN_C_END

#endif
