#ifndef GRAPHOPS_DESCRIPTORS_H
#define GRAPHOPS_DESCRIPTORS_H

/* Records through which the caller hands its own memory to the operations. The
   layouts are fixed (little-endian, natural alignment). Strides of the 2-D and 3-D
   records count float elements; the 4-D record uses byte strides, innermost first. */

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* A row-major matrix (32 bytes). */
typedef struct VXGgmlTensorView2DDesc {
    float* data;
    int32_t rows;
    int32_t cols;
    int32_t row_stride;
    int32_t col_stride;
    int64_t raw_bytes; /* bytes available behind data */
} VXGgmlTensorView2DDesc;

/* A 3-D tensor, outermost dimension first (40 bytes). */
typedef struct VXGgmlTensorView3DDesc {
    float* data;
    int32_t dim0;
    int32_t dim1;
    int32_t dim2;
    int32_t stride0;
    int32_t stride1;
    int32_t stride2;
    int64_t raw_bytes;
} VXGgmlTensorView3DDesc;

/* A 4-D tensor in ggml order: ne0 innermost and contiguous, nb1..nb3 in bytes (56 bytes). */
typedef struct VXGgmlTensorView4DDesc {
    float* data;
    int32_t ne0;
    int32_t ne1;
    int32_t ne2;
    int32_t ne3;
    int64_t nb1;
    int64_t nb2;
    int64_t nb3;
    int64_t raw_bytes;
} VXGgmlTensorView4DDesc;

/* A dense vector (24 bytes). element_type: 0 = float, 3 = int32. */
typedef struct VXGgmlContiguousTensorDesc {
    void* data;
    int64_t count;
    int32_t element_type;
    int32_t reserved;
} VXGgmlContiguousTensorDesc;

VXG_EXTERN_C_END

#endif
