/*
 * Computes single-head attention straight from its definition, one query position at a time. Each
 * query is scored against all n keys, the scores become soft-max weights, and the weights average
 * the value rows. Asking for fewer queries shortens the output but does not change the positions
 * that remain.
 */
#include "testing/vae_reference.h"

#include <algorithm>
#include <cmath>

namespace vxg_test {

std::vector<double> reference_vae_attention(const std::vector<float>& qkv, int64_t c, int64_t n,
                                            const std::vector<int64_t>& queries) {
    std::vector<int64_t> qs = queries;
    if (qs.empty())
        for (int64_t i = 0; i < n; ++i) qs.push_back(i);
    const float* q = qkv.data();
    // With c = 2 and n = 3, k starts at element 6 and v at 12, so qkv must hold 3 * c * n values.
    const float* k = q + c * n;
    const float* v = k + c * n;
    const double scale = 1.0 / std::sqrt(double(c));
    const int64_t nq = int64_t(qs.size());
    std::vector<double> out(size_t(c * nq));
    std::vector<double> s(static_cast<size_t>(n));
    for (int64_t qi = 0; qi < nq; ++qi) {
        const int64_t i = qs[size_t(qi)];
        double top = -INFINITY;
        for (int64_t j = 0; j < n; ++j) {
            double dot = 0.0;
            for (int64_t ch = 0; ch < c; ++ch) dot += double(q[ch * n + i]) * double(k[ch * n + j]);
            s[size_t(j)] = dot * scale;
            top = std::max(top, s[size_t(j)]);
        }
        double sum = 0.0;
        // With the largest score taken off, no exponent exceeds 0, so exp cannot overflow.
        for (int64_t j = 0; j < n; ++j) sum += (s[size_t(j)] = std::exp(s[size_t(j)] - top));
        for (int64_t ch = 0; ch < c; ++ch) {
            double acc = 0.0;
            for (int64_t j = 0; j < n; ++j) acc += s[size_t(j)] * double(v[ch * n + j]);
            out[size_t(ch * nq + qi)] = acc / sum;
        }
    }
    return out;
}

}  // namespace vxg_test
