#pragma once
// The 1-D signal pieces both audio passes share: the shape walk that checks a chain of
// convolutions and activations before any graph exists, and the graph pieces themselves.
// A signal of C channels and L steps is the tensor [L, C].

#include <cstdint>
#include <string>

#include "ggml.h"
#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_call.h"

namespace vxg_h3 {

// Lengths and channels along a chain, so that no ggml operator meets a shape it asserts
// on. Each step returns empty when sound, else what is wrong, starting with what.
class SignalShape {
public:
    SignalShape(int64_t length, int64_t channels) : length_(length), channels_(channels) {}

    std::string conv(const VXGH3Conv1d& c, const std::string& what);
    // A transposed convolution at stride, with its ends cut as the decoder does.
    std::string up(const VXGH3Conv1d& c, int32_t stride, const std::string& what);
    std::string act(const VXGH3Act1d& a, const std::string& what);
    std::string snake(const VXGH3Snake1d& s, const std::string& what);

    int64_t length() const { return length_; }
    int64_t channels() const { return channels_; }
    // A rough count of the graph nodes the steps so far make.
    size_t nodes() const { return nodes_; }

private:
    std::string kernel(const VXGH3Conv1d& c, const std::string& what) const;

    int64_t length_, channels_;
    size_t nodes_ = 0;
};

// The graph pieces, on the call's loaders.
ggml_tensor* conv1d_apply(H3Call& call, const VXGH3Conv1d& rec, ggml_tensor* x);
ggml_tensor* up1d_apply(H3Call& call, const VXGH3Conv1d& rec, int32_t stride, ggml_tensor* x);
ggml_tensor* snake_apply(ggml_context* ctx, ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* beta);
ggml_tensor* snake_apply(H3Call& call, const VXGH3Snake1d& s, ggml_tensor* x);
// Snake at twice the rate: up-sample, filter, Snake, filter and down-sample.
ggml_tensor* act1d_apply(H3Call& call, const VXGH3Act1d& a, ggml_tensor* x);

}  // namespace vxg_h3
