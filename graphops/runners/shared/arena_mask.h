#pragma once
// The attention mask of a batched arena step: one row of the arena's row capacity per
// lane, shared by the Qwen 3.5 and Qwen4 experimental arenas.

#include <cstdint>
#include <vector>

namespace vxg {

// mask becomes rows x lanes F16 values, lane i at i x rows: rows 0 .. min(p, rows - 1)
// visible for a position p >= 0; a negative position (an idle lane) sees row 0 only, so
// its soft-max has something to weigh instead of giving NaN.
void q4ab_fill_mask(std::vector<uint16_t>& mask, int64_t rows, int lanes, const int64_t* positions);

}  // namespace vxg
