#pragma once
// How large an im2col buffer a VAE convolution may build before it runs direct.

#include <cstdint>

namespace vxg {

// A value of VX_QWEN_VAE_FUSED_IM2COL_BUDGET (leading decimal digits, as atoll reads
// them); unset, 0 or negative gives 2 GiB.
int64_t parse_im2col_budget(const char* value);

// The budget of this process: the variable is read at the first call only.
int64_t vae_im2col_budget();

}  // namespace vxg
