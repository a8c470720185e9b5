#ifndef GRAPHOPS_MATMUL_H
#define GRAPHOPS_MATMUL_H

#include <stdbool.h>

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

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
