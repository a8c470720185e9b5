/*
 * Computes the steps of an attention layer in double with plain loops: normalisation, projection,
 * rotation of positions and the weighted sum over values. The functions share no state; rope_neox
 * alone changes its argument in place.
 */
#include "testing/layer_reference.h"

#include <algorithm>
#include <cmath>

namespace vxg_test {

Vec rms_norm(const double* x, int64_t n, double eps, const float* w) {
    double ss = 0;
    for (int64_t i = 0; i < n; ++i) ss += x[i] * x[i];
    const double r = 1.0 / std::sqrt(ss / double(n) + eps);
    Vec y(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) y[size_t(i)] = x[i] * r * (w ? double(w[i]) : 1.0);
    return y;
}

Vec mat_vec(const std::vector<float>& w, int64_t in, int64_t out, const Vec& x) {
    Vec y(size_t(out), 0.0);
    for (int64_t o = 0; o < out; ++o)
        for (int64_t i = 0; i < in; ++i) y[size_t(o)] += double(w[size_t(o * in + i)]) * x[size_t(i)];
    return y;
}

void rope_neox(double* x, int64_t dims, int64_t pos, double base, double scale) {
    const int64_t half = dims / 2;
    for (int64_t i = 0; i < half; ++i) {
        const double theta = scale * double(pos) * std::pow(base, -2.0 * double(i) / double(dims));
        // Each pair is split across the halves: for dims = 8, value 0 turns with value 4, not with
        // value 1.
        const double a = x[i], b = x[i + half];
        x[i] = a * std::cos(theta) - b * std::sin(theta);
        x[i + half] = a * std::sin(theta) + b * std::cos(theta);
    }
}

Vec attend(const Vec& q, const std::vector<Vec>& keys, const std::vector<Vec>& values, double scale, double sink) {
    std::vector<double> s(keys.size());
    // Subtracting the largest logit, sink included, keeps every exponent at or below zero, so exp
    // cannot overflow.
    double mx = sink;
    for (size_t j = 0; j < keys.size(); ++j) {
        double d = 0;
        for (size_t i = 0; i < q.size(); ++i) d += q[i] * keys[j][i];
        s[j] = d * scale;
        mx = std::max(mx, s[j]);
    }
    double sum = 0;
    for (double& v : s) sum += (v = std::exp(v - mx));
    // The sink only enlarges the divisor: one key at logit 0 with a sink of 0 yields half its
    // value.
    if (std::isfinite(sink)) sum += std::exp(sink - mx);
    Vec o(values.empty() ? 0 : values[0].size(), 0.0);
    for (size_t j = 0; j < values.size(); ++j)
        for (size_t i = 0; i < o.size(); ++i) o[i] += s[j] / sum * values[j][i];
    return o;
}

}  // namespace vxg_test
