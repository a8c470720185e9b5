/*
 * Builds random routed-expert layers and works out their output with plain loops in double.
 * make_moe_data draws the inputs, matrices and routing; moe_reference evaluates them directly,
 * while encode_moe_weights packs the same matrices into a ggml type and moe_host_segment describes
 * them to the runtime. The segment borrows its pointers from the MoeData and the MoeWeights, so
 * both must outlive it. The reference reads the unencoded floats, so with a quantized type
 * moe_max_rel_diff also sees the loss of the encoding.
 */
#include "testing/moe_reference.h"

#include "ggml.h"
#include "runtime/memory/host_buffer_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

namespace vxg_test {

// Activation 3 squares the gate and takes no up projection, so fused has no effect on it. With
// width 32, a fused SwiGLU gate has 64 rows per expert and a fused activation 3 gate still has 32.
int moe_gate_rows(const MoeCase& c) { return c.fused && c.activation != 3 ? 2 * c.width : c.width; }
bool moe_separate_up(const MoeCase& c) { return !c.fused && c.activation != 3; }

// One generator feeds every draw in this fixed order, so a new or moved fill changes the later
// values for the same seed. Turning biases on or fusing the gate shifts them in the same way.
MoeData make_moe_data(const MoeCase& c) {
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto fill = [&](std::vector<float>& v, size_t n, float scale) {
        v.resize(n);
        for (float& x : v) x = u(rng) * scale;
    };
    MoeData d;
    const size_t e = size_t(c.experts), h = size_t(c.hidden), w = size_t(c.width), g = size_t(moe_gate_rows(c));
    fill(d.input, size_t(c.tokens) * h, 1.0f);
    fill(d.gate, e * g * h, 0.25f);
    if (moe_separate_up(c)) fill(d.up, e * w * h, 0.25f);
    fill(d.down, e * h * w, 0.25f);
    if (c.biases) {
        fill(d.gate_bias, e * g, 0.5f);
        if (moe_separate_up(c)) fill(d.up_bias, e * w, 0.5f);
        fill(d.down_bias, e * h, 0.5f);
    }
    fill(d.post_norm, h, 1.0f);
    fill(d.residual, size_t(c.tokens) * h, 1.0f);
    // Taking the first used entries of a fresh shuffle gives distinct experts for a token, which
    // requires used <= experts.
    std::vector<int32_t> perm(c.experts);
    for (int t = 0; t < c.tokens; ++t) {
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        for (int j = 0; j < c.used; ++j) {
            d.ids.push_back(perm[j]);
            // Weights lie between 0.1 and 1, so no selected expert drops out of the sum. They are
            // not normalized to add up to 1.
            d.routing.push_back(0.1f + 0.9f * std::fabs(u(rng)));
        }
    }
    return d;
}

namespace {
double activate(const MoeCase& c, double g, double up) {
    switch (c.activation) {
        case 0: return g / (1.0 + std::exp(-g)) * up;
        // The gate is capped from above only, the up value on both sides. With limit 7, g = 9
        // becomes 7 and up = -8 becomes -7, so the last factor is -6.
        case 1: {
            const double x = std::min(g, double(c.limit));
            const double y = std::clamp(up, -double(c.limit), double(c.limit));
            return x / (1.0 + std::exp(-double(c.alpha) * x)) * (y + 1.0);
        }
        // The tanh approximation of GELU, applied to the gate.
        case 2: return 0.5 * g * (1.0 + std::tanh(0.7978845608028654 * (g + 0.044715 * g * g * g))) * up;
        default: {
            const double r = std::max(g, 0.0);
            return r * r;
        }
    }
}
}  // namespace

// For each token, adds up the routed experts' outputs weighted by routing. eps, post_norm and the
// residual input affect the result only when residual is set.
std::vector<double> moe_reference(const MoeCase& c, const MoeData& d, bool residual, double eps) {
    const int h = c.hidden, w = c.width, g_rows = moe_gate_rows(c);
    std::vector<double> out(size_t(c.tokens) * h, 0.0), a(w), sum(h);
    for (int t = 0; t < c.tokens; ++t) {
        const float* x = &d.input[size_t(t) * h];
        std::fill(sum.begin(), sum.end(), 0.0);
        for (int j = 0; j < c.used; ++j) {
            const int e = d.ids[size_t(t) * c.used + j];
            // Experts lie one after another in a matrix. Row 3 of expert 2, with 64 rows per
            // expert and 64 floats per row, starts at (2 * 64 + 3) * 64 = 8384.
            auto row_dot = [&](const std::vector<float>& m, int rows, int row, const float* v, int n) {
                double s = 0;
                const float* r = &m[(size_t(e) * rows + row) * n];
                for (int k = 0; k < n; ++k) s += double(r[k]) * double(v[k]);
                return s;
            };
            for (int i = 0; i < w; ++i) {
                double g = row_dot(d.gate, g_rows, i, x, h);
                if (!d.gate_bias.empty()) g += d.gate_bias[size_t(e) * g_rows + i];
                double up = 0;
                if (c.activation != 3) {
                    if (moe_separate_up(c)) {
                        up = row_dot(d.up, w, i, x, h);
                        if (!d.up_bias.empty()) up += d.up_bias[size_t(e) * w + i];
                    } else {
                        // In a fused matrix the expert's up rows follow its w gate rows, and the
                        // bias has the same layout.
                        up = row_dot(d.gate, g_rows, w + i, x, h);
                        if (!d.gate_bias.empty()) up += d.gate_bias[size_t(e) * g_rows + w + i];
                    }
                }
                a[i] = activate(c, g, up);
            }
            for (int i = 0; i < h; ++i) {
                double v = 0;
                const float* r = &d.down[(size_t(e) * h + i) * w];
                for (int k = 0; k < w; ++k) v += double(r[k]) * a[k];
                if (!d.down_bias.empty()) v += d.down_bias[size_t(e) * h + i];
                sum[i] += double(d.routing[size_t(t) * c.used + j]) * v;
            }
        }
        double ms = 0;
        for (double v : sum) ms += v * v;
        // The RMS is taken over the summed expert output, before post_norm and the residual. eps
        // keeps the scale finite when that sum is all zeros.
        const double scale = 1.0 / std::sqrt(ms / h + eps);
        for (int i = 0; i < h; ++i)
            out[size_t(t) * h + i] =
                residual ? double(d.residual[size_t(t) * h + i]) + sum[i] * scale * d.post_norm[i] : sum[i];
    }
    return out;
}

// v.size() should be a multiple of row, since the division drops a partial last row. For
// block-quantized types, row must also be a multiple of the block size.
std::vector<uint8_t> encode_weights(const std::vector<float>& v, int type, int64_t row) {
    if (v.empty()) return {};
    if (type == GGML_TYPE_F32) {
        std::vector<uint8_t> b(v.size() * sizeof(float));
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    }
    const int64_t rows = int64_t(v.size()) / row;
    std::vector<uint8_t> b(ggml_row_size(ggml_type(type), row) * size_t(rows));
    ggml_quantize_chunk(ggml_type(type), v.data(), b.data(), 0, rows, row, nullptr);
    return b;
}

MoeWeights::~MoeWeights() {
    // This body runs before the vectors' own destructors, so the addresses still belong to these
    // weights when the cached copies are dropped.
    for (auto* v : {&gate, &up, &down})
        if (!v->empty()) vxg::invalidate_cached_buffer(v->data());
}

void encode_moe_weights(const MoeCase& c, const MoeData& d, int type, MoeWeights& w) {
    w.type = type;
    w.gate = encode_weights(d.gate, type, c.hidden);
    w.up = encode_weights(d.up, type, c.hidden);
    w.down = encode_weights(d.down, type, c.width);
}

vxg::HostMoeSegment moe_host_segment(const MoeCase& c, const MoeData& d, const MoeWeights& w) {
    vxg::HostMoeSegment s;
    // ne0 is the row length and ne1 the rows of one expert; the expert count goes separately in
    // s.experts. An absent matrix, such as up in a fused case, becomes a null pointer with zero
    // bytes.
    auto matrix = [&](const std::vector<uint8_t>& v, int64_t ne0, int64_t ne1) {
        return vxg::HostMoeExpertWeights{v.empty() ? nullptr : v.data(), uint32_t(w.type), ne0, ne1, v.size()};
    };
    s.gate = matrix(w.gate, c.hidden, moe_gate_rows(c));
    s.up = matrix(w.up, c.hidden, c.width);
    s.down = matrix(w.down, c.width, c.hidden);
    auto bias = [](const std::vector<float>& v) { return v.empty() ? nullptr : v.data(); };
    s.gate_bias = bias(d.gate_bias);
    s.up_bias = bias(d.up_bias);
    s.down_bias = bias(d.down_bias);
    s.activation = uint32_t(c.activation);
    s.activation_alpha = c.alpha;
    s.activation_limit = c.limit;
    s.experts = c.experts;
    s.top_k = c.used;
    s.rows = c.tokens;
    s.decode_rows = true;
    s.hidden = c.hidden;
    s.expert_width = c.width;
    return s;
}

// The divisor starts at 1, so small references are compared by absolute error. With a largest
// reference of 4, a difference of 0.02 gives 0.005. Differing lengths give infinity.
double moe_max_rel_diff(const std::vector<float>& a, const std::vector<double>& b) {
    double mx = 1.0, diff = 0.0;
    for (double v : b) mx = std::max(mx, std::fabs(v));
    for (size_t i = 0; i < b.size() && i < a.size(); ++i) {
        const double d = std::fabs(double(a[i]) - b[i]);
        if (!(d <= diff)) diff = d;  // a NaN left in the output stays the worst
    }
    if (a.size() != b.size()) return INFINITY;
    return diff / mx;
}

}  // namespace vxg_test
