#pragma once
// Test support for the Qwen-Image VAE op-list runner: op records and a decoder-like chain
// over every op kind, with its weights, input and output in the caller's memory.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "graphops/qwen_vae.h"

namespace vxg_test {

VXGgmlQwenVaeOp qwen_vae_op(int32_t kind, int32_t src, int32_t dst);
// p: out C, in C, kh, kw, stride y, stride x, pads top, bottom, left, right.
VXGgmlQwenVaeOp qwen_vae_conv(int32_t kernel, int32_t bias, std::initializer_list<int32_t> p, int32_t src = 0,
                              int32_t dst = 0);
VXGgmlQwenVaeOp qwen_vae_resample(int32_t kind, int32_t out_c, int32_t t, int32_t r, int32_t src = 0,
                                  int32_t dst = 0);

// [4, 4, 2] through a convolution with bias, a norm, SiLU, a 1x1 convolution into q, k and
// v, attention, an average-down and a duplicate-up, a residual add, an upscale and a last
// convolution into [8, 8, 3].
struct QwenVaeChain {
    QwenVaeChain();
    QwenVaeChain(const QwenVaeChain&) = delete;
    std::vector<float> input, output;
    std::vector<VXGgmlQwenVaeOp> ops;
    std::vector<std::vector<float>> weights;
    std::vector<VXGgmlQwenVaeWeight> table;
    VXGgmlQwenVaeRunDesc desc{};
};

}  // namespace vxg_test
