#pragma once
// The F32 2-D convolution of the image models' VAE graphs, and the pieces of the
// single-convolution entry that do not need a device.

#include <cstdint>

#include "ggml.h"

namespace vxg {

// kernel [kw, kh, in channels, out channels], input [W, H, in channels, batch]; result
// [out W, out H, out channels, batch], dilation 1, the same padding on both sides of an
// axis. On Metal the direct convolution; elsewhere im2col into F32 and one product with
// F32 accumulation, so no F16 intermediate appears.
ggml_tensor* vae_conv_2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride_x,
                             int stride_y, int pad_x, int pad_y);

// Marks a direct convolution node the way the VAE graphs hand it to the backend
// (operator parameter 7 = 1); any other node is left alone.
void mark_direct_conv(ggml_tensor* node);

// Output extent of one axis, dilation 1; below 1 when the kernel does not fit.
int64_t conv_out_extent(int64_t in, int64_t pad_start, int64_t pad_end, int64_t kernel, int64_t stride);

// Largest magnitude of n values; NaN never wins, so all-NaN input gives 0.
float max_abs_value(const float* values, int64_t n);

// Power-of-two factor that brings a finite magnitude above 32768 to at most 32768 (F16
// range on backends that convolve in half precision); 1 otherwise.
float conv_input_scale(float max_abs);

// Runs graph on the active rank: through the vendor convolution where fast is set,
// else the backend's own compute. Both under the error-count check.
ggml_status compute_conv_graph(ggml_cgraph* graph, bool fast, const char* tag);

}  // namespace vxg
