#ifndef GRAPHOPS_QWEN_VAE_H
#define GRAPHOPS_QWEN_VAE_H

#include "graphops/api.h"
#include "graphops/record_size.h"

VXG_EXTERN_C_BEGIN

/* The Qwen-Image VAE on caller memory, one graph per call on the active rank. Image
   tensors are F32 [W, H, C] in ggml order (W fastest). */

/* Single-head spatial self-attention: qkv holds q, k and v one after another, each C
   rows of N values (row c = channel c at every position); out receives C rows of N.
   Computed in query blocks so one block's score matrix stays small. */
VXG_API int32_t VXGgml_QwenVaeAttention(const float* qkv, float* out, int32_t C, int32_t N);

/* One entry of the weight table that ops index: F32 data and its byte size. */
typedef struct VXGgmlQwenVaeWeight {
    const void* data;
    uint64_t bytes;
} VXGgmlQwenVaeWeight;
VXG_RECORD_SIZE(VXGgmlQwenVaeWeight, 16);

enum VXGgmlQwenVaeOpKind {
    VXG_QWEN_VAE_CONV = 0,          /* a kernel, b bias (< 0 none); p0 out C, p1 in C, p2 kh, p3 kw,
                                       p4 stride y, p5 stride x, p6..p9 pads top, bottom, left, right;
                                       aux must be 1 */
    VXG_QWEN_VAE_RMS_NORM = 1,      /* over channels, a gamma [C] */
    VXG_QWEN_VAE_SILU = 2,
    VXG_QWEN_VAE_UPSCALE2 = 3,      /* nearest, x2 in W and H */
    VXG_QWEN_VAE_COPY = 4,          /* dst names the same tensor as src */
    VXG_QWEN_VAE_ADD = 5,           /* src + slot aux */
    VXG_QWEN_VAE_ATTENTION = 6,     /* p0 = C, src has 3C channels q, k, v */
    VXG_QWEN_VAE_AVERAGE_DOWN = 7,  /* p0 out C, p2 temporal factor, p3 spatial factor */
    VXG_QWEN_VAE_DUPLICATE_UP = 8   /* p0 out C, p2 temporal factor, p3 spatial factor */
};

/* One step over eight tensor slots; slot 0 starts as the input and ends as the result. */
typedef struct VXGgmlQwenVaeOp {
    int32_t kind;
    int32_t weight_a;
    int32_t weight_b;
    int32_t p[10];
    int32_t src;
    int32_t dst;
    int32_t aux;
} VXGgmlQwenVaeOp;
VXG_RECORD_SIZE(VXGgmlQwenVaeOp, 64);

typedef struct VXGgmlQwenVaeRunDesc {
    const float* input; /* [W, H, C] */
    int32_t W;
    int32_t H;
    int32_t C;
    int32_t reserved0;
    float* output;
    int64_t output_elements; /* slot 0's element count after the last op */
    const VXGgmlQwenVaeOp* ops;
    int32_t op_count;
    int32_t reserved1;
    const VXGgmlQwenVaeWeight* weights;
    int32_t weight_count;
    int32_t size; /* sizeof(VXGgmlQwenVaeRunDesc) = 72 */
} VXGgmlQwenVaeRunDesc;
VXG_RECORD_SIZE(VXGgmlQwenVaeRunDesc, 72);

/* Builds the op list into one graph and runs it. VX_QWEN_VAE_FUSED_IM2COL_BUDGET (bytes,
   read once per process; 2 GiB when unset or not positive) caps the im2col buffer of a
   convolution, above which the direct convolution runs. */
VXG_API int32_t VXGgml_QwenVaeRun(const VXGgmlQwenVaeRunDesc* desc);

VXG_EXTERN_C_END

#endif
