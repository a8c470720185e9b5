#pragma once
// The calling thread's position and mask arrays of the Gemma 4 layer prefill, kept
// between calls and rebuilt only when their keys change.

#include <array>
#include <cstdint>
#include <vector>

namespace vxg {

struct PosCache {
    int32_t start = -1;
    int32_t rows = -1;
    std::vector<int32_t> positions;
};

struct MaskCache {
    // start, rows, key rows, key rows, sliding, window, key rows - rows
    std::array<int32_t, 7> key{-1, -1, -1, -1, -1, -1, -1};
    std::vector<uint16_t> mask;
};

// start, start + 1, ... for rows rows.
const std::vector<int32_t>& gemma4_positions(int32_t start, int32_t rows);

// F16 [keys, rows]: row j stands for key index j + keys - rows; a sliding layer sees
// only the last window keys up to it.
const std::vector<uint16_t>& gemma4_mask(int32_t start, int32_t rows, int32_t keys, bool sliding, int32_t window);

// How often the calling thread refilled either array (tests).
int64_t gemma4_cache_rebuilds();

}  // namespace vxg
