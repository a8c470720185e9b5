#pragma once
// The attention masks of the diffusion block steps: one F16 [cols, rows] mask per
// (rows, visible end, visible start, cols), kept process-wide for the last eight masks
// made, so that consecutive steps bind the same host memory and its device copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ggml.h"

namespace vxg_diffusion {

// Every row holds 0 in columns lo .. hi - 1 and -infinity elsewhere.
using DecodeMask = std::shared_ptr<const std::vector<ggml_fp16_t>>;

// The cached mask, or a new one inserted in front (evicting the oldest beyond eight).
// A caller keeps what it holds alive past an eviction; the mask's device copies on every
// rank go with its memory, when the cache and the last holder have let it go.
DecodeMask get_decode_mask_cached(int rows, int hi, int lo, int cols);

// Masks the cache holds now.
size_t decode_mask_cache_entries();

}  // namespace vxg_diffusion
