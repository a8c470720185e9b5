#ifndef GRAPHOPS_ELEMENTWISE_H
#define GRAPHOPS_ELEMENTWISE_H

/* Elementwise, reduction, index and activation-gradient operations on caller memory.
   4-D records are in ggml order (ne0 innermost, the "last dimension"); every view must
   have a contiguous innermost dimension. Codes are those of graphops/op_codes.h. */

#include "graphops/api.h"
#include "graphops/descriptors.h"
#include "graphops/op_codes.h"

VXG_EXTERN_C_BEGIN

/* result [1, ne1, ne2, ne3] = sum or mean of each src row. */
VXG_API int VXGgml_ReduceLastDimF32(int32_t op, const VXGgmlTensorView4DDesc* result,
                                    const VXGgmlTensorView4DDesc* src);
/* result [1, ne1, ne2, ne3] = position of the first minimum or maximum of each row, as a float. */
VXG_API int VXGgml_IndexReductionF32(int32_t op, const VXGgmlTensorView4DDesc* result,
                                     const VXGgmlTensorView4DDesc* src);
VXG_API int VXGgml_CopyF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src);
VXG_API int VXGgml_UnaryF32(int32_t op, const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src);
/* result = lhs op rhs, rhs broadcast over lhs. */
VXG_API int VXGgml_BinaryTensorF32(int32_t op, const VXGgmlTensorView4DDesc* result,
                                   const VXGgmlTensorView4DDesc* lhs, const VXGgmlTensorView4DDesc* rhs);
VXG_API int VXGgml_FusedActMulF32(int32_t op, const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* a,
                                  const VXGgmlTensorView4DDesc* b);
/* gate_up [rows, 2 * half_dim]: the first half_dim columns are a, the next half_dim b. */
VXG_API int VXGgml_FusedActMulSplitF32(int32_t op, const VXGgmlTensorView2DDesc* result,
                                       const VXGgmlTensorView2DDesc* gate_up, int32_t half_dim);
VXG_API int VXGgml_BinaryScalarF32(int32_t op, const VXGgmlTensorView4DDesc* result,
                                   const VXGgmlTensorView4DDesc* src, float scalar);
/* result = (accumulation if has_accumulation) + gradient of the activation given the
   upstream gradient grad and the saved tensor src. */
VXG_API int VXGgml_ActivationGradF32(int32_t op, const VXGgmlTensorView4DDesc* result,
                                     const VXGgmlTensorView4DDesc* src, const VXGgmlTensorView4DDesc* grad,
                                     const VXGgmlTensorView4DDesc* accumulation, int32_t has_accumulation);
/* result row r = src row indices[r] (added to result when accumulate); indices in [0, src.rows). */
VXG_API int VXGgml_IndexSelectF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* src,
                                  const VXGgmlContiguousTensorDesc* indices, int32_t accumulate);
/* grad row indices[i] += adj row i for every i in order; negative indices are skipped,
   the others must be below grad.rows; at most 65536 non-negative indices. */
VXG_API int VXGgml_IndexSelectGradF32(const VXGgmlTensorView2DDesc* grad, const VXGgmlTensorView2DDesc* adj,
                                      const VXGgmlContiguousTensorDesc* indices);

VXG_EXTERN_C_END

#endif
