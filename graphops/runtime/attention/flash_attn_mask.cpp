/*
 * Fills the whole row with minus infinity, then zeroes the clamped visible prefix, so out-of-range
 * lengths cannot write outside it.
 */
#include "runtime/attention/flash_attn_mask.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace vxg {

void fill_flash_attn_mask(std::vector<uint16_t>& mask, int32_t count, int32_t valid) {
    const int32_t n = std::max(count, 0);
    mask.assign(static_cast<size_t>(n), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(mask.begin(), std::min(std::max(valid, 0), n), uint16_t{0});
}

}  // namespace vxg
