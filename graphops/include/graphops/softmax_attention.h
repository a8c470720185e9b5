#ifndef GRAPHOPS_SOFTMAX_ATTENTION_H
#define GRAPHOPS_SOFTMAX_ATTENTION_H

/* Scaled-dot-product attention and soft-max on caller memory (4-D records in ggml order). */

#include "graphops/api.h"
#include "graphops/descriptors.h"

VXG_EXTERN_C_BEGIN

/* query [D, H, Sq, B], key [D, H, Sk, B], value [Dv, H, Sk, B], mask [Sk, Sq, H, B]
   (read only when use_mask) added to the scaled scores; result [Dv, H, Sq, B]. */
VXG_API int VXGgml_ScaledDotProductAttentionF32(const VXGgmlTensorView4DDesc* result,
                                                const VXGgmlTensorView4DDesc* query,
                                                const VXGgmlTensorView4DDesc* key,
                                                const VXGgmlTensorView4DDesc* value,
                                                const VXGgmlTensorView4DDesc* mask, int32_t use_mask, float scale);
/* Soft-max over ne0. */
VXG_API int VXGgml_SoftmaxF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src);
/* scores [num_heads, seq_len, kv_len] become causal (optionally windowed) soft-max
   probabilities in place; query row i sits at position pos_offset + i; one sink per head
   (or none) adds exp(sink - max) to the denominator only. */
VXG_API int VXGgml_AttentionSoftmaxWithSinksF32(const VXGgmlTensorView3DDesc* scores, const float* sinks,
                                                int32_t num_heads, int32_t seq_len, int32_t kv_len,
                                                int32_t pos_offset, int32_t window, float scale);
/* result (+)= y * (adj - sum(adj * y)) per row, y = val the soft-max output. */
VXG_API int VXGgml_SoftmaxGradF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* adj,
                                  const VXGgmlTensorView4DDesc* val, int32_t accumulate);

VXG_EXTERN_C_END

#endif
