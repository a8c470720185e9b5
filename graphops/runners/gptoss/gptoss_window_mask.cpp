/*
 * Builds attention masks, one row per position, that leave visible the cache rows up to that
 * position, limited to the most recent ones when the layer slides.
 */
#include "runners/gptoss/gptoss_window_mask.h"

#include <cstddef>

namespace vxg_gptoss {

void gptoss_fill_window_mask(std::vector<uint16_t>& out, int start, int len, int position, bool sliding,
                             int window) {
    out.assign(len > 0 ? size_t(len) : 0, kMaskHidden);
    // With window 8, position 20 sees rows 13 to 20, while position 7 still sees from row 0.
    const int64_t lo = sliding && int64_t(position) - window >= 0 ? int64_t(position) - window + 1 : 0;
    for (int j = 0; j < len; ++j) {
        const int64_t row = int64_t(start) + j;
        if (lo <= row && row <= position) out[size_t(j)] = kMaskZero;
    }
}

void gptoss_fill_window_masks(std::vector<uint16_t>& out, int start, int len, int first_position, int n_rows,
                              bool sliding, int window) {
    out.clear();
    std::vector<uint16_t> row;
    for (int q = 0; q < n_rows; ++q) {
        gptoss_fill_window_mask(row, start, len, first_position + q, sliding, window);
        // Appended row by row, so the column index varies fastest, as the mask tensor expects.
        out.insert(out.end(), row.begin(), row.end());
    }
}

}  // namespace vxg_gptoss
