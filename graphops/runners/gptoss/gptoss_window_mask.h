#pragma once
// The attention mask row of one query position over a window of key rows.

#include <cstdint>
#include <vector>

namespace vxg_gptoss {

constexpr uint16_t kMaskZero = 0x0000;
constexpr uint16_t kMaskHidden = 0xFC00;  // F16 minus infinity

// out becomes len F16 values for key rows start .. start + len - 1 as seen from position:
// zero for rows up to position (and, on a sliding layer, within the last window
// positions), minus infinity for the rest.
void gptoss_fill_window_mask(std::vector<uint16_t>& out, int start, int len, int position, bool sliding,
                             int window);

// n_rows such rows, for positions first_position, first_position + 1, ...
void gptoss_fill_window_masks(std::vector<uint16_t>& out, int start, int len, int first_position, int n_rows,
                              bool sliding, int window);

}  // namespace vxg_gptoss
