#pragma once
// The gated grouped convolution along a draft block: a causal depth-wise convolution of
// K taps whose weight per channel is shifted, per group and token, by a gate projection.

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace vxg_dflash {

// Inputs of the taps that look back: for tap j = 1 .. K-1, row i reads row i - j (0 and
// a validity of 0 where i < j).
struct DfConvShifts {
    std::vector<ggml_tensor*> index;     // I32 [n_block]
    std::vector<ggml_tensor*> validity;  // F32 [1, 1, n_block]
};

struct DfConvShape {
    int taps, groups, group_width, n_embd, n_block;
};

// The shift inputs of a block (none for one tap), marked as inputs.
DfConvShifts df_conv_shift_inputs(ggml_context* ctx, const DfConvShape& s);
// Their host values, tap by tap.
void df_conv_shift_values(const DfConvShape& s, int tap, std::vector<int32_t>& index, std::vector<float>& validity);

// x [n_embd, n_block]; g [groups x 2K, n_block]; w F32 [n_embd, K, 2]; phase 0 or 1 picks
// the half of w and of each gate row. Result [n_embd, n_block].
ggml_tensor* df_grouped_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* g, ggml_tensor* w, int phase,
                             const DfConvShape& s, const DfConvShifts& shifts);

}  // namespace vxg_dflash
