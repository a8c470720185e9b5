#pragma once
// Test support for the MiniMax H3 video encoders: convolution kernels in host memory of
// a chosen type, and the layers they make computed naively in double.

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "ggml.h"
#include "graphops/minimax_h3.h"

namespace vxg_test::h3 {

// Values [w, h, c, t], w fastest, as the encoders lay them out.
struct Map {
    int64_t w = 0, h = 0, c = 0, t = 1;
    std::vector<double> v;
    Map() = default;
    Map(int64_t w_, int64_t h_, int64_t c_, int64_t t_) : w(w_), h(h_), c(c_), t(t_), v(size_t(w_ * h_ * c_ * t_)) {}
    double& at(int64_t x, int64_t y, int64_t ch, int64_t f) { return v[size_t(((f * c + ch) * h + y) * w + x)]; }
    double at(int64_t x, int64_t y, int64_t ch, int64_t f) const {
        return v[size_t(((f * c + ch) * h + y) * w + x)];
    }
};

class ConvWeights {
public:
    explicit ConvWeights(uint32_t seed, ggml_type type = GGML_TYPE_F32) : rng_(seed), type_(type) {}
    ConvWeights(const ConvWeights&) = delete;
    ConvWeights& operator=(const ConvWeights&) = delete;

    // Uniform in [-1, 1] / sqrt(kw kh kt in), of the chosen type (F32 or F16).
    VXGH3Conv conv(int64_t k, int64_t in, int64_t out, bool bias);
    VXGH3Conv3d conv3d(int64_t k, int64_t kt, int64_t in, int64_t out, bool bias);
    float* vector(int64_t n, float lo, float hi);

private:
    const void* kernel(int64_t n, double scale);

    std::mt19937 rng_;
    ggml_type type_;
    std::deque<std::vector<uint8_t>> bytes_;
    std::deque<std::vector<float>> floats_;
};

Map map_of(const float* p, int64_t w, int64_t h, int64_t c, int64_t t);
Map reflect(const Map& x, int left, int right, int top, int bottom);
// Kernel i of a kernel block [kw, kh, in, out] x kt (F32 or F16) over frames i, i + t, ...
// of x after kt - 1 zero frames in front, at spatial stride s, plus bias.
Map causal_conv(const void* weight, int32_t type, const float* bias, int64_t kw, int64_t kh, int64_t kt,
                int64_t out, const Map& x, int s, int t);
// Group norm within every frame, times scale and plus shift, then SiLU.
Map norm_silu(Map x, int groups, double eps, const float* scale, const float* shift);
void add(Map& x, const Map& y);

}  // namespace vxg_test::h3
