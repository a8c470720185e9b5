#pragma once
// One mask row of a single-token flash attention.

#include <cstdint>
#include <vector>

namespace vxg {

// mask becomes count half-precision values: the first valid (clamped to [0, count]) are
// zero, the rest minus infinity.
void fill_flash_attn_mask(std::vector<uint16_t>& mask, int32_t count, int32_t valid);

}  // namespace vxg
