#ifndef GRAPHOPS_TRAINING_H
#define GRAPHOPS_TRAINING_H

/* Training on the library's backend: mean cross-entropy of probability rows against
   integer targets with label smoothing, its gradient, and one AdamW step in place. */

#include "graphops/api.h"
#include "graphops/descriptors.h"

VXG_EXTERN_C_BEGIN

/* probs [C, R1, R2, R3]: R = R1 * R2 * R3 rows, renormalised before the logarithm;
   target_indices holds R classes; label_smooth in [0, 1]. The unnamed float is not read. */
VXG_API int VXGgml_CrossEntropyLossF32(float* loss_value, const VXGgmlTensorView4DDesc* probs,
                                       const VXGgmlContiguousTensorDesc* target_indices, float unused,
                                       float label_smooth);
/* grad (+)= (probs / sum(probs) - labels) * loss_gradient / R, the gradient with respect
   to log(probs). */
VXG_API int VXGgml_CrossEntropyLossBackwardF32(const VXGgmlTensorView4DDesc* grad, const VXGgmlTensorView4DDesc* probs,
                                               const VXGgmlContiguousTensorDesc* target_indices, int32_t accumulate,
                                               float loss_gradient, float unused, float label_smooth);
/* One AdamW step (step counts from 1; clamp_limit >= 0) on weight, with v the
   squared-gradient and m the gradient average; the gradient memory is zeroed after. */
VXG_API int VXGgml_AdamF32(const VXGgmlContiguousTensorDesc* weight, const VXGgmlContiguousTensorDesc* gradient,
                           const VXGgmlContiguousTensorDesc* v, const VXGgmlContiguousTensorDesc* m, int32_t step,
                           float grad_scale, float learning_rate, float clamp_limit, float weight_decay, float beta2,
                           float beta1, float eps);

VXG_EXTERN_C_END

#endif
