/*
 * Computes image-encoder blocks step by step in double, out of small matrix helpers that each
 * return a new matrix. A block normalises its input, projects it, applies attention or a
 * feed-forward step, and adds the result back to what it started from. Both attention blocks make
 * q, k and v with one projection, cut it into thirds and rotate only q and k. The helpers check no
 * sizes, so the dimensions passed in must match the vectors.
 */
#include "testing/vision_reference.h"

#include <algorithm>
#include <cmath>

namespace vxg_test {

Mat to_double(const std::vector<float>& v) { return Mat(v.begin(), v.end()); }

// Each row is normalised by its own mean and variance, the variance dividing by cols and not cols
// - 1. A row {1, 3} has mean 2 and variance 1, so with eps 0 it becomes {-1, 1} before w and b
// apply. The eps inside the root keeps a constant row from dividing by zero.
Mat layer_norm(const Mat& x, int64_t rows, int64_t cols, const std::vector<float>& w, const std::vector<float>& b,
               double eps) {
    Mat y(x.size());
    for (int64_t r = 0; r < rows; ++r) {
        const double* row = &x[size_t(r * cols)];
        double mean = 0, var = 0;
        for (int64_t c = 0; c < cols; ++c) mean += row[c];
        mean /= double(cols);
        for (int64_t c = 0; c < cols; ++c) var += (row[c] - mean) * (row[c] - mean);
        var /= double(cols);
        for (int64_t c = 0; c < cols; ++c)
            y[size_t(r * cols + c)] = (row[c] - mean) / std::sqrt(var + eps) * w[size_t(c)] + b[size_t(c)];
    }
    return y;
}

// No mean is subtracted here, unlike layer_norm. With n = 2 and eps 0, the group {3, 4} has mean
// square 12.5 and becomes about {0.849, 1.131} before the weight. The size of x must be a multiple
// of n, since a partial last group would be left at zero.
Mat rms_norm(const Mat& x, int64_t n, const std::vector<float>& w, double eps) {
    Mat y(x.size());
    for (size_t g = 0; g < x.size() / size_t(n); ++g) {
        double ss = 0;
        for (int64_t c = 0; c < n; ++c) ss += x[g * size_t(n) + size_t(c)] * x[g * size_t(n) + size_t(c)];
        const double inv = 1.0 / std::sqrt(ss / double(n) + eps);
        for (int64_t c = 0; c < n; ++c)
            y[g * size_t(n) + size_t(c)] = x[g * size_t(n) + size_t(c)] * inv * (w.empty() ? 1.0 : w[size_t(c)]);
    }
    return y;
}

Mat linear(const Mat& x, int64_t rows, int64_t in, int64_t out, const std::vector<float>& w,
           const std::vector<float>& b) {
    Mat y(size_t(rows * out));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t o = 0; o < out; ++o) {
            double s = b.empty() ? 0.0 : double(b[size_t(o)]);
            for (int64_t i = 0; i < in; ++i) s += x[size_t(r * in + i)] * double(w[size_t(o * in + i)]);
            y[size_t(r * out + o)] = s;
        }
    return y;
}

// The erf form of GELU; ref_vision_mlp picks between it and the tanh approximation, which give
// slightly different values.
double gelu_erf(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// std::clamp needs lo <= hi; an infinite bound leaves that side open.
Mat clamp(const Mat& x, double lo, double hi) {
    Mat y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = std::clamp(x[i], lo, hi);
    return y;
}

Mat rotate_half(const Mat& t, int64_t rows, int64_t heads, int64_t head_dim, const std::vector<float>& cos,
                const std::vector<float>& sin, int64_t F) {
    // Starting from a copy keeps the channels from 2F upward. With F = 2 and head_dim = 6,
    // channels (0, 2) and (1, 3) turn as pairs while 4 and 5 pass through. Reading from t and not
    // y means both halves of a pair use the old values.
    Mat y = t;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t i = 0; i < F; ++i) {
                const size_t base = size_t((r * heads + h) * head_dim);
                const double a = t[base + size_t(i)], b = t[base + size_t(F + i)];
                const double c = cos[size_t(r * F + i)], s = sin[size_t(r * F + i)];
                y[base + size_t(i)] = a * c - b * s;
                y[base + size_t(F + i)] = a * s + b * c;
            }
    return y;
}

// Each head attends on its own: a token's scores cover the same head's keys in all rows, and w is
// refilled for each query.
Mat full_attention(const Mat& q, const Mat& k, const Mat& v, int64_t rows, int64_t heads, int64_t head_dim,
                   double scale) {
    Mat out(q.size(), 0.0);
    std::vector<double> w(static_cast<size_t>(rows), 0.0);
    for (int64_t h = 0; h < heads; ++h)
        for (int64_t r = 0; r < rows; ++r) {
            double m = -INFINITY;
            for (int64_t j = 0; j < rows; ++j) {
                double dot = 0;
                for (int64_t d = 0; d < head_dim; ++d)
                    dot += q[size_t((r * heads + h) * head_dim + d)] * k[size_t((j * heads + h) * head_dim + d)];
                w[size_t(j)] = dot * scale;
                m = std::max(m, w[size_t(j)]);
            }
            double sum = 0;
            // Scores of 1000 and 999 would overflow exp; less their maximum they become 1 and
            // about 0.368, with the same ratio.
            for (double& x : w) sum += (x = std::exp(x - m));
            for (int64_t j = 0; j < rows; ++j)
                for (int64_t d = 0; d < head_dim; ++d)
                    out[size_t((r * heads + h) * head_dim + d)] +=
                        w[size_t(j)] / sum * v[size_t((j * heads + h) * head_dim + d)];
        }
    return out;
}

// Only the branch is normalised; the residual adds the untouched x, so all-zero fc2 weights and
// bias would return x itself.
Mat ref_vision_mlp(const Mat& x, int64_t rows, int64_t cols, const RefMlp& w, double eps, bool exact_gelu) {
    Mat a = linear(layer_norm(x, rows, cols, w.ln_w, w.ln_b, eps), rows, cols, w.ffn, w.fc1_w, w.fc1_b);
    for (double& e : a) e = exact_gelu ? gelu_erf(e) : gelu_tanh(e);
    return add(x, linear(a, rows, w.ffn, cols, w.fc2_w, w.fc2_b));
}

namespace {

// Columns [part * n, part * n + n) of a [rows][3n] matrix.
Mat third(const Mat& qkv, int64_t rows, int64_t n, int part) {
    // With n = 4, part 1 of row 2 starts at 2 * 12 + 4 = 28.
    Mat y(size_t(rows * n));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < n; ++c) y[size_t(r * n + c)] = qkv[size_t(r * 3 * n + part * n + c)];
    return y;
}

}  // namespace

// Position enters through q and k alone, so it changes the attention weights but not the values
// being averaged. The reshaping into heads is pure indexing and needs heads * head_dim == cols.
Mat ref_vision_attn(const Mat& x, int64_t rows, int64_t cols, const RefAttn& w, const RefRope& rope, double eps,
                    double scale) {
    const Mat qkv = linear(layer_norm(x, rows, cols, w.ln_w, w.ln_b, eps), rows, cols, 3 * cols, w.qkv_w, w.qkv_b);
    auto rot = [&](const Mat& t) { return rotate_half(t, rows, rope.heads, rope.head_dim, rope.cos, rope.sin, rope.rope_half); };
    const Mat o = full_attention(rot(third(qkv, rows, cols, 0)), rot(third(qkv, rows, cols, 1)), third(qkv, rows, cols, 2),
                                 rows, rope.heads, rope.head_dim, scale);
    return add(x, linear(o, rows, cols, cols, w.out_w, w.out_b));
}

Mat ref_glm_block(const Mat& x, int64_t rows, int64_t cols, const RefGlm& w, const RefRope& rope, double eps,
                  double scale, double clamp_limit) {
    const Mat qkv = linear(rms_norm(x, cols, w.norm1_w, eps), rows, cols, 3 * cols, w.qkv_w, w.qkv_b);
    // q and k are RMS-normalised per head, in groups of head_dim, before they are rotated. An
    // empty norm weight leaves the plain normalisation.
    auto head = [&](int part, const std::vector<float>& norm) {
        return rotate_half(rms_norm(third(qkv, rows, cols, part), rope.head_dim, norm, eps), rows, rope.heads,
                           rope.head_dim, rope.cos, rope.sin, rope.rope_half);
    };
    const Mat o = full_attention(head(0, w.q_norm_w), head(1, w.k_norm_w), third(qkv, rows, cols, 2), rows,
                                 rope.heads, rope.head_dim, scale);
    // The second residual starts from r, which already holds the attention result, and not from x.
    const Mat r = add(x, linear(o, rows, cols, cols, w.proj_w, w.proj_b));
    const Mat h2 = rms_norm(r, cols, w.norm2_w, eps);
    Mat g = linear(h2, rows, cols, w.ffn, w.gate_w, w.gate_b);
    Mat u = linear(h2, rows, cols, w.ffn, w.up_w, w.up_b);
    // A limit of zero or less turns clamping off. The gate is bounded only from above, because
    // silu already takes very negative values towards zero; the other factor can be large with
    // either sign and is bounded on both sides.
    if (clamp_limit > 0) {
        g = clamp(g, -INFINITY, clamp_limit);
        u = clamp(u, -clamp_limit, clamp_limit);
    }
    for (size_t i = 0; i < g.size(); ++i) g[i] = silu(g[i]) * u[i];
    return add(r, linear(g, rows, w.ffn, cols, w.down_w, w.down_b));
}

// Rotates channel pairs n / 2 apart, with the angle falling as i grows. With n = 4, theta = 10000
// and position 3, pair 0 turns by 3 radians and pair 1 by 3 / 100 = 0.03. n must be even and
// offset + n must fit in head_dim; the other channels are copied unchanged.
Mat rope_neox(const Mat& t, int64_t rows, int64_t heads, int64_t head_dim, const std::vector<int32_t>& pos,
              int64_t offset, int64_t n, double theta) {
    Mat y = t;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t i = 0; i < n / 2; ++i) {
                const double angle = double(pos[size_t(r)]) * std::pow(theta, -2.0 * double(i) / double(n));
                const size_t a = size_t((r * heads + h) * head_dim + offset + i), b = a + size_t(n / 2);
                y[a] = t[a] * std::cos(angle) - t[b] * std::sin(angle);
                y[b] = t[a] * std::sin(angle) + t[b] * std::cos(angle);
            }
    return y;
}

}  // namespace vxg_test
