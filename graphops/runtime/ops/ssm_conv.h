#pragma once
// The state-space convolution for backends that run it only for channel counts that are
// multiples of 128.

#include "ggml.h"

namespace vxg {

constexpr int64_t kSsmConvChannelQuantum = 128;

// ggml_ssm_conv(x, w), x [d_conv - 1 + n_t, channels, n_s], w [d_conv, channels]: the plain
// operator when the active rank's backend runs it, else computed on channels padded to a
// multiple of 128 and cut back. Null when x and w do not form a convolution.
ggml_tensor* ssm_conv_any(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w);

// The padded form on its own.
ggml_tensor* ssm_conv_padded(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w);

}  // namespace vxg
