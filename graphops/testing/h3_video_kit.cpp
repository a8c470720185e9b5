/*
 * Draws random convolution kernels in F32 or F16 and evaluates the matching layers with plain
 * loops in double. ConvWeights owns each buffer it hands out, so it must outlive the descriptors
 * that point into it. On the reference side a Map goes through reflect for spatial padding,
 * causal_conv for the convolution and norm_silu for normalisation and activation, with add for
 * residual sums.
 */
#include "testing/h3_video_kit.h"

#include <cmath>
#include <cstring>

namespace vxg_test::h3 {

// Values are drawn the same way for both types, so one seed gives the same kernel up to
// half-precision rounding.
const void* ConvWeights::kernel(int64_t n, double scale) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<float> f(static_cast<size_t>(n));
    for (float& v : f) v = float(u(rng_) * scale);
    if (type_ == GGML_TYPE_F16) {
        std::vector<uint8_t> b(size_t(n) * 2);
        for (int64_t i = 0; i < n; ++i) {
            const ggml_fp16_t h = ggml_fp32_to_fp16(f[size_t(i)]);
            std::memcpy(b.data() + 2 * i, &h, 2);
        }
        // Growing a deque at its end does not move existing elements, so pointers returned earlier
        // stay valid.
        return bytes_.emplace_back(std::move(b)).data();
    }
    return floats_.emplace_back(std::move(f)).data();
}

float* ConvWeights::vector(int64_t n, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> f(static_cast<size_t>(n));
    for (float& v : f) v = u(rng_);
    return floats_.emplace_back(std::move(f)).data();
}

VXGH3Conv ConvWeights::conv(int64_t k, int64_t in, int64_t out, bool bias) {
    VXGH3Conv c{};
    // The scale is one over the root of the fan-in, which keeps output size steady across shapes:
    // k = 3 with 4 input channels gives 1 / sqrt(36) = 1/6.
    c.weight = kernel(k * k * in * out, 1.0 / std::sqrt(double(k * k * in)));
    c.bias = bias ? vector(out, -0.2f, 0.2f) : nullptr;
    c.kw = c.kh = k, c.in_channels = in, c.out_channels = out, c.type = type_;
    return c;
}

VXGH3Conv3d ConvWeights::conv3d(int64_t k, int64_t kt, int64_t in, int64_t out, bool bias) {
    VXGH3Conv3d c{};
    c.weight = kernel(k * k * kt * in * out, 1.0 / std::sqrt(double(k * k * kt * in)));
    c.bias = bias ? vector(out, -0.2f, 0.2f) : nullptr;
    c.kw = c.kh = k, c.kt = kt, c.in_channels = in, c.out_channels = out, c.type = type_;
    return c;
}

Map map_of(const float* p, int64_t w, int64_t h, int64_t c, int64_t t) {
    Map m(w, h, c, t);
    for (size_t i = 0; i < m.v.size(); ++i) m.v[i] = p[i];
    return m;
}

Map reflect(const Map& x, int left, int right, int top, int bottom) {
    Map o(x.w + left + right, x.h + top + bottom, x.c, x.t);
    // Mirrors around the edge sample without repeating it: for n = 4, index -1 reads 1 and index 4
    // reads 2. It folds only once, so a pad may be at most n - 1.
    auto mirror = [](int64_t i, int64_t n) { return i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i; };
    for (int64_t f = 0; f < x.t; ++f)
        for (int64_t ch = 0; ch < x.c; ++ch)
            for (int64_t y = 0; y < o.h; ++y)
                for (int64_t xx = 0; xx < o.w; ++xx)
                    o.at(xx, y, ch, f) = x.at(mirror(xx - left, x.w), mirror(y - top, x.h), ch, f);
    return o;
}

Map causal_conv(const void* weight, int32_t type, const float* bias, int64_t kw, int64_t kh, int64_t kt,
                int64_t out, const Map& x, int s, int t) {
    const int64_t in = x.c, per = kw * kh * in * out;
    auto k = [&](int64_t i, int64_t kx, int64_t ky, int64_t ci, int64_t co) {
        // The kt kernels lie one after another, each of per values with kx fastest, then ky, input
        // channel and output channel.
        const int64_t n = i * per + kx + kw * (ky + kh * (ci + in * co));
        if (type == GGML_TYPE_F16) return double(ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(weight)[n]));
        return double(static_cast<const float*>(weight)[n]);
    };
    // A temporal stride of 0 means a single output frame and avoids the division. Otherwise 5
    // frames at stride 2 give 4 / 2 + 1 = 3.
    const int64_t T = t == 0 ? 1 : (x.t - 1) / t + 1;
    // No spatial padding happens here, so x must be at least as large as the kernel. Width 8 with
    // kernel 3 and stride 2 gives 5 / 2 + 1 = 3.
    Map o((x.w - kw) / s + 1, (x.h - kh) / s + 1, out, T);
    for (int64_t f = 0; f < T; ++f)
        for (int64_t co = 0; co < out; ++co)
            for (int64_t y = 0; y < o.h; ++y)
                for (int64_t xx = 0; xx < o.w; ++xx) {
                    double acc = bias ? bias[co] : 0.0;
                    for (int64_t i = 0; i < kt; ++i) {
                        // The last kernel falls on frame f * t and the others on earlier ones.
                        // With kt = 3 and f = 0 the sources are -2, -1 and 0, so only the last
                        // contributes.
                        const int64_t src = f * t + i - (kt - 1);  // frames before the clip are zero
                        if (src < 0) continue;
                        for (int64_t ci = 0; ci < in; ++ci)
                            for (int64_t ky = 0; ky < kh; ++ky)
                                for (int64_t kx = 0; kx < kw; ++kx)
                                    acc += k(i, kx, ky, ci, co) * x.at(xx * s + kx, y * s + ky, ci, src);
                    }
                    o.at(xx, y, co, f) = acc;
                }
    return o;
}

Map norm_silu(Map x, int groups, double eps, const float* scale, const float* shift) {
    const int64_t per = x.c / groups, n = x.w * x.h * per;
    for (int64_t f = 0; f < x.t; ++f)
        for (int g = 0; g < groups; ++g) {
            // Channels of a frame are contiguous, so a group is one run of n values and can be
            // normalised in place on the by-value copy. This needs groups to divide the channel
            // count.
            double* p = &x.at(0, 0, g * per, f);
            double mean = 0, var = 0;
            for (int64_t i = 0; i < n; ++i) mean += p[i];
            mean /= double(n);
            for (int64_t i = 0; i < n; ++i) var += (p[i] - mean) * (p[i] - mean);
            // With eps under the root, a constant group becomes zeros instead of dividing by zero.
            const double r = 1.0 / std::sqrt(var / double(n) + eps);
            for (int64_t i = 0; i < n; ++i) p[i] = (p[i] - mean) * r;
        }
    for (int64_t f = 0; f < x.t; ++f)
        for (int64_t ch = 0; ch < x.c; ++ch)
            for (int64_t i = 0; i < x.w * x.h; ++i) {
                double& v = (&x.at(0, 0, ch, f))[i];
                if (scale) v *= scale[ch];
                if (shift) v += shift[ch];
                v = v / (1.0 + std::exp(-v));
            }
    return x;
}

void add(Map& x, const Map& y) {
    for (size_t i = 0; i < x.v.size(); ++i) x.v[i] += y.v[i];
}

}  // namespace vxg_test::h3
