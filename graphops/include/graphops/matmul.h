#ifndef GRAPHOPS_MATMUL_H
#define GRAPHOPS_MATMUL_H

#include <stdbool.h>

#include "graphops/api.h"
#include "graphops/descriptors.h"

VXG_EXTERN_C_BEGIN

/* Matrix products on caller memory. 2-D shapes are [rows, cols], 3-D [d0, d1, d2]. */

/* result [M, N] = beta * src + alpha * (m1 [M, K] x m2 [K, N]); src [Ms, Ns] broadcasts
   (M, N multiples of Ms, Ns) and is neither checked nor read when beta is 0. */
VXG_API int VXGgml_AddmmF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* src,
                            const VXGgmlTensorView2DDesc* m1, const VXGgmlTensorView2DDesc* m2, float beta,
                            float alpha);
/* result [M, ne1] = m1 [M, ne0] x W^T, W the ne1 x ne0 matrix of ggml type `type` in `bytes` bytes. */
VXG_API int VXGgml_AddmmQuantF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* m1,
                                 const void* weight, int32_t type, int64_t ne0, int64_t ne1, int64_t bytes);
/* Row r of result [count, ne0] = row indices[r] of W as floats. */
VXG_API int VXGgml_GetRowsQuantF32(const VXGgmlTensorView2DDesc* result, const void* weight, int32_t type,
                                   int64_t ne0, int64_t ne1, int64_t bytes,
                                   const VXGgmlContiguousTensorDesc* indices);
/* Row i of result = row i of m1 x W_i^T, W_i at base + offsets[i] with row_counts[i] rows;
   ne1 is not read. */
VXG_API int VXGgml_AddmmQuantBatchF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* m1,
                                      const void* base, int32_t type, int64_t ne0, int64_t ne1, int32_t count,
                                      const int64_t* offsets, const int64_t* row_counts);
/* result [B, M, N] = beta * src + alpha * (m1 [B, M, K] x m2 [B, K, N]) per batch. */
VXG_API int VXGgml_AddmmBatchF32(const VXGgmlTensorView3DDesc* result, const VXGgmlTensorView3DDesc* src,
                                 const VXGgmlTensorView3DDesc* m1, const VXGgmlTensorView3DDesc* m2, float beta,
                                 float alpha);
/* result [T, U, R]: result[t][j] = expert_weights[ids[t][j]] ([E, R, K]) x input[t][j mod S]
   (input [T, S, K]); ids holds T x U expert indices in [0, E). */
VXG_API int VXGgml_MulMatIdF32(const VXGgmlTensorView3DDesc* result, const VXGgmlTensorView3DDesc* expert_weights,
                               const VXGgmlTensorView3DDesc* input, const VXGgmlContiguousTensorDesc* ids,
                               int32_t tokens, int32_t expert_used);
/* result[t][j] = src[t][j] + bias[ids[t][j]]; src, result [T, U, R], bias [E, R]. */
VXG_API int VXGgml_AddIdF32(const VXGgmlTensorView3DDesc* result, const VXGgmlTensorView3DDesc* src,
                            const VXGgmlTensorView2DDesc* bias, const VXGgmlContiguousTensorDesc* ids,
                            int32_t tokens, int32_t expert_used);

struct ggml_context;
struct ggml_tensor;

/* Precise products as CPU graph operators: double accumulation in a fixed order, so the
   result does not depend on the thread count. Their graphs must run on the CPU backend.
   a: F32, F16 or BF16 [K, N, ...]; b: F32 [K, M, ...] with b's planes a multiple of a's. */
VXG_API struct ggml_tensor* vxg_matmul_f32(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
/* a [K, N, experts], b [K, slots, tokens], ids I32 [used, tokens]: result [N, used, tokens]. */
VXG_API struct ggml_tensor* vxg_matmul_id_f32(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                              struct ggml_tensor* ids);
/* Turns a ggml_mul_mat or ggml_mul_mat_id node into the precise operator in place. */
VXG_API bool vxg_matmul_require_f32(struct ggml_context* ctx, struct ggml_tensor* node);

VXG_EXTERN_C_END

#endif
