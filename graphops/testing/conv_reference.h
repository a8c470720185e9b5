#pragma once
// Test support: the 2-D convolution of the VAE graphs in double, on ggml-ordered arrays
// (width fastest): input [W, H, C], kernel [kw, kh, C, O], result [out W, out H, O].

#include <cstdint>
#include <vector>

#include "testing/graph_test_util.h"

namespace vxg_test {

struct ConvShape {
    int64_t W, H, C, O, kw, kh;
    int64_t stride_x = 1, stride_y = 1;
    int64_t pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;

    int64_t out_w() const { return (W + pad_left + pad_right - kw) / stride_x + 1; }
    int64_t out_h() const { return (H + pad_top + pad_bottom - kh) / stride_y + 1; }
};

// Zero padding outside the input; bias (O values) or none when empty.
std::vector<double> reference_conv2d(const ConvShape& s, const std::vector<float>& input,
                                     const std::vector<float>& kernel, const std::vector<float>& bias);


}  // namespace vxg_test
