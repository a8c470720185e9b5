/*
 * Steps a Mamba2 mixer layer one token at a time in double and builds the random layers and rows
 * to feed it. Each step convolves the newest inputs, updates the state of every head, gates the
 * result and optionally normalises it per group. Mamba2RefState carries the convolution history
 * and the head states between steps, so rows must be given in order and a fresh run needs a fresh
 * state.
 */
#include "testing/mamba2_reference.h"

#include <algorithm>
#include <cmath>

#include "testing/graph_test_util.h"

namespace vxg_test {

namespace {
double silu(double v) { return v / (1.0 + std::exp(-v)); }
double softplus_dt(double v) {
    // Above 20 the result equals v, and below -20 it equals exp(v), to within about 1e-8 or less;
    // the first cut also keeps exp from overflowing.
    if (v > 20.0) return v;
    if (v < -20.0) return std::exp(v);
    return std::log(1.0 + std::exp(v));
}
}  // namespace

std::vector<float> Mamba2RefLayer::conv_weight_tap_major() const {
    const int64_t ch = conv_ch();
    std::vector<float> t(conv_weight.size());
    // Transposes the weights: with d_conv = 4, tap 1 of channel 2 moves from index 9 to index ch +
    // 2.
    for (int64_t c = 0; c < ch; ++c)
        for (int k = 0; k < d_conv; ++k) t[size_t(k * ch + c)] = conv_weight[size_t(c * d_conv + k)];
    return t;
}

Mamba2RefLayer make_mamba2_layer(int n_head, int head_dim, int d_state, int n_group, int d_conv, uint32_t seed,
                                 Mamba2RefOptions options) {
    Mamba2RefLayer l;
    l.n_head = n_head, l.head_dim = head_dim, l.d_state = d_state, l.n_group = n_group, l.d_conv = d_conv;
    l.d_inner = n_head * head_dim;
    const size_t ch = size_t(l.conv_ch());
    // Each array has its own seed offset, so switching an option off leaves the values of the
    // others unchanged.
    l.conv_weight = seeded_values(ch * size_t(d_conv), seed, -0.6f, 0.6f);
    if (options.bias) l.conv_bias = seeded_values(ch, seed + 1, -0.2f, 0.2f);
    l.dt_bias = seeded_values(size_t(n_head), seed + 2, -1.0f, 0.5f);
    l.A = seeded_values(size_t(n_head), seed + 3, -1.5f, -0.1f);
    if (options.skip) l.D = seeded_values(size_t(n_head), seed + 4, 0.5f, 1.5f);
    if (options.norm) l.norm_weight = seeded_values(size_t(l.d_inner), seed + 5, 0.5f, 1.5f);
    return l;
}

Mamba2RefState mamba2_state_from(const std::vector<float>& conv, const std::vector<float>& ssm) {
    return {std::vector<double>(conv.begin(), conv.end()), std::vector<double>(ssm.begin(), ssm.end())};
}

std::vector<double> mamba2_reference_step(const Mamba2RefLayer& l, const float* row, Mamba2RefState& s) {
    // A row holds d_inner gate values, then ch convolution inputs, then one dt per head. The ch
    // inputs split into d_inner for x and two parts of bc values each, read below as b and cc.
    const int64_t ch = l.conv_ch(), k = l.d_conv - 1, bc = int64_t{l.n_group} * l.d_state;
    const float* xbc = row + l.d_inner;
    std::vector<double> c(static_cast<size_t>(ch));
    for (int64_t i = 0; i < ch; ++i) {
        double acc = 0.0;
        // The history holds raw inputs, before bias and SiLU, with the oldest at tap 0; the
        // current input takes the last tap k.
        for (int64_t t = 0; t < k; ++t) acc += s.conv[size_t(t * ch + i)] * l.conv_weight[size_t(i * l.d_conv + t)];
        acc += double(xbc[i]) * l.conv_weight[size_t(i * l.d_conv + k)];
        if (!l.conv_bias.empty()) acc += l.conv_bias[size_t(i)];
        c[size_t(i)] = silu(acc);
    }
    // The history moves only after all channels were convolved. Going upwards copies each row
    // before it is overwritten: with d_conv = 4, rows 1 and 2 move to 0 and 1, and the new input
    // lands in row 2.
    for (int64_t t = 0; t + 1 < k; ++t)
        for (int64_t i = 0; i < ch; ++i) s.conv[size_t(t * ch + i)] = s.conv[size_t((t + 1) * ch + i)];
    // With d_conv = 1 there is no history, and row k - 1 would not exist.
    if (k > 0)
        for (int64_t i = 0; i < ch; ++i) s.conv[size_t((k - 1) * ch + i)] = xbc[i];

    std::vector<double> y(size_t(l.d_inner));
    const int heads_per_group = l.n_head / l.n_group;
    for (int h = 0; h < l.n_head; ++h) {
        const double dt = softplus_dt(double(row[l.d_inner + ch + h]) + l.dt_bias[size_t(h)]);
        // dt is positive, so a negative A gives a decay factor below one.
        const double da = std::exp(dt * l.A[size_t(h)]);
        // Neighbouring heads share a group's b and cc: 4 heads in 2 groups map to 0, 0, 1, 1.
        // n_group must divide n_head.
        const int g = h / heads_per_group;
        const double* b = c.data() + l.d_inner + int64_t{g} * l.d_state;
        const double* cc = c.data() + l.d_inner + bc + int64_t{g} * l.d_state;
        for (int j = 0; j < l.head_dim; ++j) {
            const int64_t i = int64_t{h} * l.head_dim + j;
            const double x = c[size_t(i)];
            double* st = s.ssm.data() + i * l.d_state;
            double acc = 0.0;
            for (int n = 0; n < l.d_state; ++n) {
                // The state is updated before it is read, so the output already includes the
                // current token.
                st[n] = st[n] * da + dt * x * b[n];
                acc += st[n] * cc[n];
            }
            if (!l.D.empty()) acc += l.D[size_t(h)] * x;
            y[size_t(i)] = acc * silu(row[i]);
        }
    }
    if (!l.norm_weight.empty()) {
        const int gs = l.d_inner / l.n_group;
        for (int g = 0; g < l.n_group; ++g) {
            double sum = 0.0;
            for (int i = 0; i < gs; ++i) sum += y[size_t(g * gs + i)] * y[size_t(g * gs + i)];
            // The mean square runs over one group's d_inner / n_group outputs, after gating; eps
            // keeps an all-zero group finite.
            const double scale = 1.0 / std::sqrt(sum / gs + l.eps);
            for (int i = 0; i < gs; ++i) y[size_t(g * gs + i)] *= scale * l.norm_weight[size_t(g * gs + i)];
        }
    }
    return y;
}

}  // namespace vxg_test

namespace vxg_test {

std::vector<float> mamba2_rows(const Mamba2RefLayer& l, int rows, int64_t stride, uint32_t seed) {
    std::vector<float> v = seeded_values(size_t(rows) * size_t(stride), seed);
    const int64_t dt = l.d_inner + l.conv_ch();
    auto set_dt = [&](int r, int h, float value) {
        // The bias is taken off here because the step adds it back, so softplus sees the intended
        // value up to float rounding.
        if (r < rows && h < l.n_head) v[size_t(r * stride + dt + h)] = value - l.dt_bias[size_t(h)];
    };
    set_dt(0, 0, 25.0f);
    set_dt(1, 1, -25.0f);
    set_dt(2, 0, 0.0f);
    return v;
}

std::vector<double> mamba2_reference_rows(const Mamba2RefLayer& l, const std::vector<float>& rows, int n_rows,
                                          int64_t stride, Mamba2RefState& s) {
    std::vector<double> out;
    for (int r = 0; r < n_rows; ++r) {
        // s is advanced by each call, so after the loop it holds the state following the last row.
        const auto y = mamba2_reference_step(l, rows.data() + r * stride, s);
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

}  // namespace vxg_test
