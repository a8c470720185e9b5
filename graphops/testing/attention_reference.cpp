/*
 * Computes softmax attention one query row at a time in double, and measures how far a result lies
 * from it. Each row takes two passes over the keys: the first stores masked scores and their
 * maximum, the second turns them into weights relative to that maximum and sums them. The weighted
 * values are then divided by the sum.
 */
#include "testing/attention_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ggml.h"

namespace vxg_test {

AttnMask causal_mask(int64_t pos_offset, int64_t window) {
    return [=](int64_t j, int64_t r, int64_t, int64_t) {
        const int64_t p = pos_offset + r;
        // With pos_offset 4, r 1 and window 3, p is 5 and keys 3, 4 and 5 are visible.
        const bool visible = j <= p && (window <= 0 || j > p - window);
        return visible ? 0.0 : -std::numeric_limits<double>::infinity();
    };
}

std::vector<double> reference_attention(const AttnShape& s, const std::vector<float>& q, const std::vector<float>& k,
                                        const std::vector<float>& v, const AttnMask& mask,
                                        const std::vector<float>* sinks, double scale, double softcap) {
    std::vector<double> out(size_t(s.B * s.Nq * s.Hq * s.Dv), 0.0);
    std::vector<double> w(size_t(s.Nk));
    const double neg_inf = -std::numeric_limits<double>::infinity();
    for (int64_t b = 0; b < s.B; ++b)
        for (int64_t h = 0; h < s.Hq; ++h)
            for (int64_t r = 0; r < s.Nq; ++r) {
                // Consecutive query heads and batches share key and value ones: with Hq 8 and Hk
                // 2, head 5 reads key head 5 / 4 = 1. The counts must divide evenly.
                const int64_t kb = b / (s.B / s.Bk), kh = h / (s.Hq / s.Hk), vh = h / (s.Hq / s.Hv);
                const float* qr = &q[size_t(((b * s.Hq + h) * s.Nq + r) * s.D)];
                double M = sinks ? double((*sinks)[size_t(h)]) : neg_inf;
                for (int64_t j = 0; j < s.Nk; ++j) {
                    const double m = mask ? mask(j, r, h, b) : 0.0;
                    if (m == neg_inf) {
                        w[size_t(j)] = neg_inf;
                        continue;
                    }
                    const float* kr = &k[size_t(((kb * s.Hk + kh) * s.Nk + j) * s.D)];
                    double dot = 0;
                    for (int64_t d = 0; d < s.D; ++d) dot += double(qr[d]) * double(kr[d]);
                    // The mask is added after the tanh, so the soft cap never squashes it.
                    const double x = softcap != 0.0 ? softcap * std::tanh(dot * scale / softcap) + m : dot * scale + m;
                    w[size_t(j)] = x;
                    M = std::max(M, x);
                }
                // With no visible key and no sink M is still -inf; skipping leaves the row at its
                // initial zeros instead of computing NaN weights.
                if (!std::isfinite(M)) continue;
                // The sink adds to the denominator but has no value vector, so it only shrinks the
                // output.
                double S = sinks ? std::exp(double((*sinks)[size_t(h)]) - M) : 0.0;
                for (int64_t j = 0; j < s.Nk; ++j) {
                    w[size_t(j)] = w[size_t(j)] == neg_inf ? 0.0 : std::exp(w[size_t(j)] - M);
                    S += w[size_t(j)];
                }
                // Rows come before heads here, the reverse of the order in q.
                double* o = &out[size_t(((b * s.Nq + r) * s.Hq + h) * s.Dv)];
                for (int64_t j = 0; j < s.Nk; ++j) {
                    const float* vr = &v[size_t(((kb * s.Hv + vh) * s.Nk + j) * s.Dv)];
                    for (int64_t d = 0; d < s.Dv; ++d) o[d] += w[size_t(j)] * double(vr[d]);
                }
                for (int64_t d = 0; d < s.Dv; ++d) o[d] /= S;
            }
    return out;
}

double max_abs_diff(const std::vector<float>& got, const std::vector<double>& want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        const double d = std::fabs(double(got[i]) - want[i]);
        // std::max(worst, d) would keep worst when d is NaN and so lose it.
        if (std::isnan(d)) return d;  // a NaN is the worst, whatever follows it
        worst = std::max(worst, d);
    }
    return worst;
}

std::vector<float> round_to_f16(const std::vector<float>& values) {
    std::vector<float> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(values[i]));
    return out;
}

}  // namespace vxg_test
