#pragma once
// The dimensions of a Mamba2 mixer layer and the argument checks shared by its prefill and
// its single-token decode.

#include <cstdint>

#include "runtime/memory/tensor_desc.h"

namespace vxg_mamba2 {

struct Mamba2Dims {
    int d_inner = 0, d_state = 0, n_head = 0, head_dim = 0, n_group = 0, d_conv = 0;

    // Channels of the convolution: x, B and C.
    int64_t conv_ch() const { return int64_t{d_inner} + 2 * int64_t{n_group} * d_state; }
    // Values of one projected row: z, xBC and dt.
    int64_t width() const { return int64_t{d_inner} + conv_ch() + n_head; }
    // Column of dt in a projected row.
    int64_t dt_col() const { return int64_t{d_inner} + conv_ch(); }
    int64_t conv_state_count() const { return conv_ch() * (d_conv - 1); }
    int64_t ssm_state_count() const { return int64_t{d_inner} * d_state; }
};

// The layer's weights as the caller passes them (conv_bias, D and norm_weight optional).
struct Mamba2Weights {
    const float* conv_weight = nullptr;
    const float* conv_bias = nullptr;
    const float* dt_bias = nullptr;
    const float* A = nullptr;
    const float* D = nullptr;
    const float* norm_weight = nullptr;
};

// What the prefill and the decode both take.
struct Mamba2LayerArgs {
    const vxg::TensorView2DDesc* projected;
    const vxg::TensorView2DDesc* hidden_out;
    float* conv_state;
    int conv_state_len;
    float* ssm_state;
    int ssm_state_len;
    Mamba2Weights w;
    float eps;
    Mamba2Dims dims;
};

// The rules every Mamba2 entry point holds its dimensions to: all at least 1, n_head x
// head_dim = d_inner, n_head and d_inner divisible by n_group. Null when they hold, else
// the message tail ("invalid Mamba2 dimensions." and the like).
const char* mamba2_dims_problem(const Mamba2Dims& d);

// The checks of the prefill, in order; the first failing one sets the last error.
bool validate_mamba2_prefill_args(const vxg::TensorView2DDesc* projected, const vxg::TensorView2DDesc* hidden_out,
                                  const float* conv_state, int conv_state_len, const float* ssm_state,
                                  int ssm_state_len, const float* conv_weight, const float* dt_bias, const float* A,
                                  const Mamba2Dims& dims);
// The same, then eps where the norm uses it.
bool validate_mamba2_prefill_args(const Mamba2LayerArgs& a);

}  // namespace vxg_mamba2
