#ifndef GRAPHOPS_MPS_CONV_H
#define GRAPHOPS_MPS_CONV_H

#include <stdbool.h>

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* One 2-D convolution from host memory to host memory through the vendor graph library,
   on its own device and queue, with one cached graph per shape. Input F32 NCHW, kernel
   F16 or F32 OIHW, output F32 NCHW; the same stride and padding on both axes, dilation 1.
   The output extents must be (in + 2 * padding - kernel) / stride + 1. Every failure is a
   false result without a message; the caller then convolves another way. */

/* Whether the service can run (VX_WAN_VAE_MPS_CONV beginning with "0" turns it off);
   decided once per process. */
VXG_API bool vxg_mps_conv2d_available(void);
/* True when the output was written. */
VXG_API bool vxg_mps_conv2d(const void* kernel, int kernel_is_f16, int kernel_width, int kernel_height,
                            int in_channels, int out_channels, const float* input, int in_width, int in_height,
                            int batch, int stride, int padding, float* output, int out_width, int out_height);
/* Drops the cached graphs and the staging buffers; the availability decision stays. */
VXG_API void vxg_mps_conv2d_release(void);

VXG_EXTERN_C_END

#endif
