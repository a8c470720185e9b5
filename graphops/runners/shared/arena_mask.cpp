/*
 * Fills one F16 mask row per lane, starting fully hidden and then opening a prefix.
 */
#include "runners/shared/arena_mask.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace vxg {

void q4ab_fill_mask(std::vector<uint16_t>& mask, int64_t rows, int lanes, const int64_t* positions) {
    const uint16_t zero = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    mask.assign(size_t(rows) * size_t(lanes), hidden);
    for (int i = 0; i < lanes; ++i) {
        uint16_t* row = mask.data() + size_t(i) * size_t(rows);
        // With 8 rows, position 2 opens rows 0..2 and position 10 is capped at 7.
        const int64_t last = positions[i] < 0 ? 0 : std::min(positions[i], rows - 1);
        std::fill(row, row + last + 1, zero);
    }
}

}  // namespace vxg
