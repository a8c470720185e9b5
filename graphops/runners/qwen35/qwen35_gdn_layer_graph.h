#pragma once
// The recurrent core of a Qwen 3.5 gated-delta-net layer over N tokens, from the
// projections onwards: causal convolution continued from the conv state, the gated delta
// rule continued from the delta state, and the gated output norm.

#include <cstdint>

#include "ggml.h"

namespace vxg_q35gdn {

struct GdnLayerDims {
    int64_t N, C, D, Hk, Hv;  // tokens, conv kernel, head width (keys = values), heads
    float eps;
    int64_t key_width() const { return Hk * D; }
    int64_t value_width() const { return Hv * D; }
    int64_t conv_channels() const { return 2 * key_width() + value_width(); }
};

struct GdnLayerInputs {
    ggml_tensor* qkv = nullptr;          // [conv channels, N] projections (may be views)
    ggml_tensor* z = nullptr;            // [Hv * D, N]
    ggml_tensor* beta = nullptr;         // [Hv, N] before the sigmoid
    ggml_tensor* alpha = nullptr;        // [Hv, N] before dt bias and softplus
    ggml_tensor* conv_w = nullptr;       // [C, conv channels]
    ggml_tensor* dt_bias = nullptr;      // [Hv]
    ggml_tensor* A = nullptr;            // [Hv]
    ggml_tensor* ssm_norm = nullptr;     // [D]
    ggml_tensor* conv_state = nullptr;   // [C - 1, conv channels]
    ggml_tensor* delta_state = nullptr;  // [D, D, Hv] contiguous
};

struct GdnLayerResult {
    ggml_tensor* out = nullptr;          // [Hv * D, N] gated, normalised head outputs
    ggml_tensor* conv_state = nullptr;   // [C - 1, conv channels]
    ggml_tensor* delta_state = nullptr;  // [D, D, Hv]
};

// Whether the layer's widths and every tensor the graph makes of them (the convolution
// steps [C - 1 + N, channels], its weight, the states, the outputs over N tokens) count
// their bytes in 64 bits. Checked before GdnLayerDims::conv_channels is read.
bool gdn_layer_sizes_fit(const GdnLayerDims& d);

// Null when the convolution cannot be formed.
bool build_gdn_layer(ggml_context* ctx, const GdnLayerInputs& in, const GdnLayerDims& d, GdnLayerResult& out);

}  // namespace vxg_q35gdn
