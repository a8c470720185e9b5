/*
 * Checks the arguments of a Mamba2 layer call and stops at the first failure, whose message
 * becomes the last error. The order is part of the contract: later checks dereference the
 * descriptors and compute sizes from the dimensions, so both must have passed by then. The
 * dimension rules only return a message tail, which lets another caller use them under its own
 * wording.
 */
#include "runners/mamba2/mamba2_args.h"

#include <string>

#include "runtime/core/last_error.h"

namespace vxg_mamba2 {

namespace {
bool refuse(const char* tail) {
    vxg::set_last_error(std::string("NemotronMamba2Prefill: ") + tail);
    return false;
}
}  // namespace

const char* mamba2_dims_problem(const Mamba2Dims& d) {
    // Has to come first, since the remainders below divide by n_group.
    if (d.d_inner < 1 || d.d_state < 1 || d.n_head < 1 || d.head_dim < 1 || d.n_group < 1 || d.d_conv < 1)
        return "invalid Mamba2 dimensions.";
    // Widened before the multiply, so a large product cannot overflow int.
    if (int64_t{d.n_head} * d.head_dim != d.d_inner) return "n_head * head_dim must equal d_inner.";
    if (d.n_head % d.n_group != 0 || d.d_inner % d.n_group != 0)
        return "n_head and d_inner must be divisible by n_group.";
    return nullptr;
}

bool validate_mamba2_prefill_args(const vxg::TensorView2DDesc* projected, const vxg::TensorView2DDesc* hidden_out,
                                  const float* conv_state, int conv_state_len, const float* ssm_state,
                                  int ssm_state_len, const float* conv_weight, const float* dt_bias, const float* A,
                                  const Mamba2Dims& dims) {
    // Stands in for a null descriptor, so that it is reported under the argument's name just like
    // a null data pointer.
    static const vxg::TensorView2DDesc kNone{};
    if (!vxg::validate_desc(projected ? *projected : kNone, "projected")) return false;
    if (!vxg::validate_desc(hidden_out ? *hidden_out : kNone, "hidden_out")) return false;
    if (!vxg::can_map_standard_view(*projected) || !vxg::can_map_standard_view(*hidden_out))
        return refuse("projected and hidden_out must be row-contiguous Float32 matrices.");
    if (const char* problem = mamba2_dims_problem(dims)) return refuse(problem);
    if (hidden_out->rows < 1 || projected->rows != hidden_out->rows || projected->cols != dims.width() ||
        hidden_out->cols != dims.d_inner)
        return refuse("projected/hidden_out shape mismatch.");
    // With d_conv 1 the state has conv_ch * 0 = 0 values, so a null pointer is accepted there.
    if (!conv_state && dims.d_conv >= 2) return refuse("conv_state must be non-null when d_conv > 1.");
    if (!ssm_state || !conv_weight || !dt_bias || !A)
        return refuse("conv_weight, dt_bias, A, and ssm_state must be non-null.");
    if (conv_state_len != dims.conv_state_count()) return refuse("conv_state length mismatch.");
    if (ssm_state_len != dims.ssm_state_count()) return refuse("ssm_state length mismatch.");
    return true;
}

bool validate_mamba2_prefill_args(const Mamba2LayerArgs& a) {
    if (!validate_mamba2_prefill_args(a.projected, a.hidden_out, a.conv_state, a.conv_state_len, a.ssm_state,
                                      a.ssm_state_len, a.w.conv_weight, a.w.dt_bias, a.w.A, a.dims))
        return false;
    // ggml's norm aborts the process on a negative or NaN epsilon.
    if (a.w.norm_weight && !(a.eps >= 0.0f)) return refuse("eps must be a non-negative number.");
    return true;
}

}  // namespace vxg_mamba2
