/*
 * Makes random weights in host memory and computes the layers that use them with plain loops in
 * double, as a yardstick for other implementations. Weights owns what it draws, so the pointers it
 * hands out last only as long as it does. Layer functions decode records from their stored type,
 * so quantisation rounding is part of the reference too. rows_of turns a flat array into the rows
 * they work on, flat turns rows back, and rel_error compares a result with the flat values.
 */
#include "testing/h3_encoder_kit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>

namespace vxg_test::h3 {

// Uses one seed for the weights and, with a bias, a second one inside vector, so switching a bias
// on changes later draws too. Dividing the range by sqrt(in) keeps outputs of similar size
// whatever the width.
VXGH3Lin Weights::linear(int64_t in, int64_t out, bool bias) {
    std::mt19937 rng(seed_++);
    const float scale = 1.0f / std::sqrt(float(in));
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> w(size_t(in * out));
    for (float& v : w) v = u(rng);
    const ggml_type t = in % ggml_blck_size(type_) == 0 ? type_ : GGML_TYPE_F16;
    std::vector<uint8_t>& b = bytes_.emplace_back(ggml_row_size(t, in) * size_t(out));
    if (t == GGML_TYPE_F32)
        std::copy_n(reinterpret_cast<const uint8_t*>(w.data()), b.size(), b.begin());
    else
        ggml_quantize_chunk(t, w.data(), b.data(), 0, out, in, nullptr);
    VXGH3Lin l{};
    l.weight = b.data();
    l.bias = bias ? vector(out, -scale, scale) : nullptr;
    l.in = in, l.out = out, l.type = int32_t(t);
    return l;
}

float* Weights::vector(int64_t n, float lo, float hi) {
    std::mt19937 rng(seed_++);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float>& v = floats_.emplace_back(size_t(n));
    for (float& e : v) e = u(rng);
    return v.data();
}

// Angles start at p + 1, so even position 0 is turned. With rot = 0 nothing is filled but the
// tables still have n values, and the lower bound on h keeps rot = 1 from dividing by zero.
void Weights::rope(int64_t rot, int64_t n, const float** cos, const float** sin) {
    std::vector<float>& c = floats_.emplace_back(size_t(std::max<int64_t>(rot, 1) * n));
    std::vector<float>& s = floats_.emplace_back(c.size());
    const int64_t h = std::max<int64_t>(rot / 2, 1);
    for (int64_t p = 0; p < n; ++p)
        for (int64_t i = 0; i < rot; ++i) {
            const double a = double(p + 1) * std::pow(10.0, -double(i % h) / double(h));
            c[size_t(p * rot + i)] = float(std::cos(a));
            s[size_t(p * rot + i)] = float(std::sin(a));
        }
    *cos = c.data(), *sin = s.data();
}

Rows rows_of(const float* p, int64_t width, int64_t n) {
    Rows r(size_t(n), std::vector<double>(static_cast<size_t>(width)));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < width; ++j) r[size_t(i)][size_t(j)] = p[i * width + j];
    return r;
}

std::vector<double> flat(const Rows& r) {
    std::vector<double> f;
    for (const auto& row : r) f.insert(f.end(), row.begin(), row.end());
    return f;
}

Rows linear(const VXGH3Lin& l, const Rows& x) {
    std::vector<float> w(size_t(l.in * l.out));
    // The matrix can be decoded in one call because each row is a whole number of blocks, so rows
    // follow each other without gaps.
    const auto t = ggml_type(l.type);
    if (t == GGML_TYPE_F32)
        std::copy_n(static_cast<const float*>(l.weight), w.size(), w.begin());
    else
        ggml_get_type_traits(t)->to_float(l.weight, w.data(), int64_t(w.size()));
    Rows y(x.size(), std::vector<double>(static_cast<size_t>(l.out)));
    for (size_t r = 0; r < x.size(); ++r)
        for (int64_t o = 0; o < l.out; ++o) {
            double acc = l.bias ? l.bias[o] : 0.0;
            for (int64_t i = 0; i < l.in; ++i) acc += double(w[size_t(o * l.in + i)]) * x[r][size_t(i)];
            y[r][size_t(o)] = acc;
        }
    return y;
}

void rms(std::vector<double>& v, size_t off, size_t n, const float* w, double eps) {
    double ss = 0;
    for (size_t i = 0; i < n; ++i) ss += v[off + i] * v[off + i];
    const double inv = 1.0 / std::sqrt(ss / double(n) + eps);
    for (size_t i = 0; i < n; ++i) v[off + i] *= inv * (w ? w[i] : 1.0);
}

Rows rms_rows(Rows x, const float* w, double eps) {
    for (auto& r : x) rms(r, 0, r.size(), w, eps);
    return x;
}

// The variance divides by the count, not the count less one: (1, 3) has mean 2 and variance 1 and
// becomes about (-1, 1). The shift is added after scaling, so it is not scaled itself.
Rows layer_norm(Rows x, const float* scale, const float* shift, double eps) {
    for (auto& r : x) {
        double mean = 0, var = 0;
        for (double v : r) mean += v;
        mean /= double(r.size());
        for (double v : r) var += (v - mean) * (v - mean);
        const double inv = 1.0 / std::sqrt(var / double(r.size()) + eps);
        for (size_t i = 0; i < r.size(); ++i) {
            r[i] = (r[i] - mean) * inv;
            if (scale) r[i] *= scale[i];
            if (shift) r[i] += shift[i];
        }
    }
    return x;
}

// With cos 0 and sin 1 the pair (1, 0) becomes (0, 1). Values past rot stay as they are, and rot =
// 0 makes this a no-op that reads no table.
void rope(std::vector<double>& v, size_t off, int64_t rot, const float* cos, const float* sin, int64_t pos) {
    if (rot <= 0) return;
    const int64_t h = rot / 2;
    const float* c = cos + pos * rot;
    const float* s = sin + pos * rot;
    const std::vector<double> r(v.begin() + long(off), v.begin() + long(off + size_t(rot)));
    for (int64_t i = 0; i < h; ++i) {
        v[off + size_t(i)] = r[size_t(i)] * c[i] - r[size_t(i + h)] * s[i];
        v[off + size_t(i + h)] = r[size_t(i + h)] * c[i + h] + r[size_t(i)] * s[i + h];
    }
}

Rows attention(const Rows& q, const Rows& k, const Rows& v, int64_t heads, int64_t kv_heads, int64_t head_dim,
               bool causal) {
    // heads must be a multiple of kv_heads: with 4 and 2, group is 2, so query heads 0 and 1 share
    // key head 0, and heads 2 and 3 share key head 1.
    const int64_t N = int64_t(q.size()), group = heads / kv_heads, Dh = head_dim;
    const double scale = 1.0 / std::sqrt(double(Dh));
    Rows o(static_cast<size_t>(N), std::vector<double>(static_cast<size_t>(heads * Dh)));
    for (int64_t h = 0; h < heads; ++h) {
        const int64_t g = h / group;
        for (int64_t i = 0; i < N; ++i) {
            // A causal row sees itself and earlier rows, so row 0 has exactly one key.
            const int64_t keys = causal ? i + 1 : N;
            std::vector<double> p(static_cast<size_t>(keys));
            double mx = -INFINITY;
            for (int64_t j = 0; j < keys; ++j) {
                double dot = 0;
                for (int64_t e = 0; e < Dh; ++e) dot += q[size_t(i)][size_t(h * Dh + e)] * k[size_t(j)][size_t(g * Dh + e)];
                p[size_t(j)] = dot * scale;
                mx = std::max(mx, p[size_t(j)]);
            }
            double sum = 0;
            // Taking off the largest score makes the largest exponential 1, so large scores cannot
            // overflow and sum is at least 1. The common factor cancels in acc / sum.
            for (double& e : p) sum += (e = std::exp(e - mx));
            for (int64_t e = 0; e < Dh; ++e) {
                double acc = 0;
                for (int64_t j = 0; j < keys; ++j) acc += p[size_t(j)] * v[size_t(j)][size_t(g * Dh + e)];
                o[size_t(i)][size_t(h * Dh + e)] = acc / sum;
            }
        }
    }
    return o;
}

namespace {
double kernel_value(const VXGH3Conv1d& c, int64_t i) {
    return c.type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(c.weight)[i])
                                   : static_cast<const float*>(c.weight)[i];
}
}  // namespace

Rows conv1d(const VXGH3Conv1d& c, const Rows& x) {
    const int64_t L = int64_t(x[0].size()), k = c.k;
    // Counts the places where the dilated kernel fits the padded input: L = 10, k = 3, stride 2,
    // padding 1 and dilation 1 give (10 + 2 - 2 - 1) / 2 + 1 = 5. x needs at least one row.
    const int64_t out_len = (L + 2 * c.padding - c.dilation * (k - 1) - 1) / c.stride + 1;
    Rows y(static_cast<size_t>(c.dim2), std::vector<double>(static_cast<size_t>(out_len)));
    for (int64_t o = 0; o < c.dim2; ++o)
        for (int64_t l = 0; l < out_len; ++l) {
            double acc = c.bias ? c.bias[o] : 0.0;
            for (int64_t i = 0; i < c.dim1; ++i)
                for (int64_t t = 0; t < k; ++t) {
                    const int64_t at = l * c.stride - c.padding + t * c.dilation;
                    // Skipping places outside the input amounts to zero padding. The kernel is
                    // laid out by output channel, then input channel, then tap.
                    if (at >= 0 && at < L) acc += kernel_value(c, (o * c.dim1 + i) * k + t) * x[size_t(i)][size_t(at)];
                }
            y[size_t(o)][size_t(l)] = acc;
        }
    return y;
}

// alpha and beta are per channel, and beta divides, so it must not be zero.
Rows snake(const VXGH3Snake1d& s, Rows x) {
    for (size_t c = 0; c < x.size(); ++c)
        for (double& v : x[c]) {
            const double sn = std::sin(v * s.alpha[c]);
            v += sn * sn / s.beta[c];
        }
    return x;
}

// Takes the width from the first row, so x must have one and its rows must be equally long.
Rows transpose(const Rows& x) {
    Rows t(x[0].size(), std::vector<double>(x.size()));
    for (size_t i = 0; i < x.size(); ++i)
        for (size_t j = 0; j < x[i].size(); ++j) t[j][i] = x[i][j];
    return t;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }
double gelu_tanh(double x) {
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}
// The tanh form is rounded to F16 on the way in and out, so 0.1 is evaluated at about 0.099976. At
// 10 and beyond on either side the result is exactly 0 or x, without rounding.
double gelu_tanh_table(double x) {
    if (x <= -10.0) return 0.0;
    if (x >= 10.0) return x;
    const double at = ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(x)));
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(gelu_tanh(at))));
}
double gelu_erf(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

void add(Rows& x, const Rows& y) {
    for (size_t r = 0; r < x.size(); ++r)
        for (size_t i = 0; i < x[r].size(); ++i) x[r][i] += y[r][i];
}

// Different texts can end up the same: "a-b" and "a b" both give a_b. The cast is needed because
// isalnum is undefined for negative char values.
std::string case_name(const char* text) {
    std::string n = text;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

// got carries no length, so it must point to at least want.size() values.
double rel_error(const float* got, const std::vector<double>& want) {
    double diff = 0, mag = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        diff = std::max(diff, std::fabs(double(got[i]) - want[i]));
        mag = std::max(mag, std::fabs(want[i]));
    }
    return mag > 0 ? diff / mag : diff;
}

}  // namespace vxg_test::h3
