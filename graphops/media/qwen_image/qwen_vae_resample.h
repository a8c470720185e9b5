#pragma once
// The VAE's channel-space resampling: spatial (and temporal) blocks folded into
// channels and averaged, or channels unfolded into blocks of pixels.

#include <cstdint>

#include "ggml.h"

namespace vxg {

// r, t and out channels at least 1, r dividing W and H, r x r x t x C divisible by O.
bool vae_average_down_ok(const ggml_tensor* x, int64_t r, int64_t t, int64_t out_channels);
// x [W, H, C] -> [W/r, H/r, O]: output channel o averages values o x G .. o x G + G - 1
// (G = r x r x t x C / O) of the sequence ordered by block position (column offset
// fastest, then row offset), then frame, then input channel; frames 0 .. t-2 are zero.
ggml_tensor* vae_average_down(ggml_context* ctx, ggml_tensor* x, int64_t r, int64_t t, int64_t out_channels);

// r, t and out channels at least 1, r x r x t x O divisible by C, and the result's
// extents within int64.
bool vae_duplicate_up_ok(const ggml_tensor* x, int64_t r, int64_t t, int64_t out_channels);
// x [W, H, C] -> [W r, H r, O]: each input channel repeated R = r x r x t x O / C times,
// the repeated axis read as [r x r, t, O]; the last frame's block position (i, j) lands
// at pixel (x r + j, y r + i).
ggml_tensor* vae_duplicate_up(ggml_context* ctx, ggml_tensor* x, int64_t r, int64_t t, int64_t out_channels);

}  // namespace vxg
