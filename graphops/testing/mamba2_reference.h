#pragma once
// Test support: one Mamba2 mixer layer stepped token by token in double, the plain loops
// the graph and host implementations are checked against, with random small layers.

#include <cstdint>
#include <vector>

#include "testing/graph_test_util.h"

namespace vxg_test {

struct Mamba2RefLayer {
    int d_inner = 0, d_state = 0, n_head = 0, head_dim = 0, n_group = 0, d_conv = 0;
    std::vector<float> conv_weight;  // [conv_ch][d_conv], oldest tap first
    std::vector<float> conv_bias;    // empty: none
    std::vector<float> dt_bias, A;
    std::vector<float> D;            // empty: none
    std::vector<float> norm_weight;  // [d_inner]; empty: no norm
    float eps = 1e-5f;

    int64_t conv_ch() const { return d_inner + 2 * int64_t{n_group} * d_state; }
    int64_t width() const { return d_inner + conv_ch() + n_head; }
    int64_t conv_state_count() const { return conv_ch() * (d_conv - 1); }
    int64_t ssm_state_count() const { return int64_t{d_inner} * d_state; }
    // [d_conv][conv_ch]: the tap-major layout of the host step.
    std::vector<float> conv_weight_tap_major() const;

    const float* bias_or_null() const { return conv_bias.empty() ? nullptr : conv_bias.data(); }
    const float* d_or_null() const { return D.empty() ? nullptr : D.data(); }
    const float* norm_or_null() const { return norm_weight.empty() ? nullptr : norm_weight.data(); }
};

struct Mamba2RefOptions {
    bool bias = true, skip = true, norm = true;
};

// Weights drawn from seed; A negative, so states decay.
Mamba2RefLayer make_mamba2_layer(int n_head, int head_dim, int d_state, int n_group, int d_conv, uint32_t seed,
                                 Mamba2RefOptions options = {});

struct Mamba2RefState {
    std::vector<double> conv;  // [d_conv - 1][conv_ch], oldest first
    std::vector<double> ssm;   // [n_head][head_dim][d_state]
};

Mamba2RefState mamba2_state_from(const std::vector<float>& conv, const std::vector<float>& ssm);

// One token: the projected row z | xBC | dt in, the mixer output (d_inner values) out,
// the state advanced.
std::vector<double> mamba2_reference_step(const Mamba2RefLayer& l, const float* row, Mamba2RefState& s);


}  // namespace vxg_test

namespace vxg_test {

// R projected rows for layer l, row r at r * stride (stride >= width), drawn from seed;
// where there are enough rows and heads, dt_raw + dt_bias is 25 in row 0 head 0, -25 in
// row 1 head 1 and 0 in row 2 head 0, so softplus takes each branch.
std::vector<float> mamba2_rows(const Mamba2RefLayer& l, int rows, int64_t stride, uint32_t seed);

// The reference over rows, from the states given; outputs row after row.
std::vector<double> mamba2_reference_rows(const Mamba2RefLayer& l, const std::vector<float>& rows, int n_rows,
                                          int64_t stride, Mamba2RefState& s);

}  // namespace vxg_test
