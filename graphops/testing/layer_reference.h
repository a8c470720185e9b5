#pragma once
// Test support: the pieces of one attention layer in double, on row-major host arrays.

#include <cmath>
#include <cstdint>
#include <vector>

namespace vxg_test {

using Vec = std::vector<double>;

// x / rms(x) * w (w null: unweighted), over n values from x.
Vec rms_norm(const double* x, int64_t n, double eps, const float* w);
// W x for a ggml F32 weight [ne0 = in, ne1 = out].
Vec mat_vec(const std::vector<float>& w, int64_t in, int64_t out, const Vec& x);
// NeoX rotary embedding of the first dims values of one head at position pos.
void rope_neox(double* x, int64_t dims, int64_t pos, double base, double scale);
// Soft-max attention of one query over keys[j] / values[j] (head_dim each) at scale; a
// finite sink is one more logit that takes weight and adds no value.
Vec attend(const Vec& q, const std::vector<Vec>& keys, const std::vector<Vec>& values, double scale,
           double sink = -INFINITY);

}  // namespace vxg_test
