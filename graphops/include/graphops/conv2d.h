#ifndef GRAPHOPS_CONV2D_H
#define GRAPHOPS_CONV2D_H

#include "graphops/api.h"
#include "graphops/record_size.h"

VXG_EXTERN_C_BEGIN

/* One F32 2-D convolution on the active rank, dilation 1:
   out = (in + start pad + end pad - kernel) / stride + 1 on each axis.
   Shapes are ggml order (width fastest). */
typedef struct VXGgmlConv2dDesc {
    const float* input; /* [width, height, channels] */
    int32_t width;
    int32_t height;
    int32_t channels;
    int32_t reserved0;
    const void* weight;  /* [kw, kh, kernel_in_channels, out_channels] */
    int32_t weight_type; /* ggml type; only 0 (F32) */
    int32_t kw;
    int32_t kh;
    int32_t kernel_in_channels; /* must equal channels */
    int32_t out_channels;
    int32_t reserved1;
    uint64_t weight_bytes; /* must be the kernel's size */
    const float* bias;     /* [out_channels] or null */
    float* output;         /* [out width, out height, out_channels] */
    int32_t stride_x;
    int32_t stride_y;
    int32_t pad_left; /* zero columns before the input */
    int32_t pad_right;
    int32_t pad_top;
    int32_t pad_bottom;
    int32_t size; /* sizeof(VXGgmlConv2dDesc) = 112 */
    int32_t reserved2;
} VXGgmlConv2dDesc;
VXG_RECORD_SIZE(VXGgmlConv2dDesc, 112);

VXG_API int32_t VXGgml_Conv2dF32(const VXGgmlConv2dDesc* desc);

VXG_EXTERN_C_END

#endif
