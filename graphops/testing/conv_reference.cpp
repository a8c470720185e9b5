/*
 * Evaluates the convolution by direct summation in double, one output element at a time, as a
 * reference for graph results. The kernel is applied unflipped, and an empty bias starts every sum
 * at zero.
 */
#include "testing/conv_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vxg_test {

std::vector<double> reference_conv2d(const ConvShape& s, const std::vector<float>& input,
                                     const std::vector<float>& kernel, const std::vector<float>& bias) {
    const int64_t ow = s.out_w(), oh = s.out_h();
    std::vector<double> out(size_t(ow * oh * s.O));
    for (int64_t o = 0; o < s.O; ++o)
        for (int64_t y = 0; y < oh; ++y)
            for (int64_t x = 0; x < ow; ++x) {
                double acc = bias.empty() ? 0.0 : bias[size_t(o)];
                for (int64_t c = 0; c < s.C; ++c)
                    for (int64_t ky = 0; ky < s.kh; ++ky) {
                        // With stride_y 2 and pad_top 1, y = 0 and ky = 0 give row -1, which is
                        // skipped and so counts as zero. The bottom and right pads matter only
                        // through out_h and out_w.
                        const int64_t iy = y * s.stride_y + ky - s.pad_top;
                        if (iy < 0 || iy >= s.H) continue;
                        for (int64_t kx = 0; kx < s.kw; ++kx) {
                            const int64_t ix = x * s.stride_x + kx - s.pad_left;
                            if (ix < 0 || ix >= s.W) continue;
                            acc += double(input[size_t(ix + s.W * (iy + s.H * c))]) *
                                   double(kernel[size_t(kx + s.kw * (ky + s.kh * (c + s.C * o)))]);
                        }
                    }
                out[size_t(x + ow * (y + oh * o))] = acc;
            }
    return out;
}

}  // namespace vxg_test
