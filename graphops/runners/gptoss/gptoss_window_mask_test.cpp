/*
 * Draws a mask row as a string with one character per key row, so that expected rows can be read
 * at a glance, then checks one wide sliding row value by value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runners/gptoss/gptoss_window_mask.h"

namespace {

using vxg_gptoss::gptoss_fill_window_mask;

// "." for an admitted row, "x" for a hidden one.
std::string pattern(int start, int len, int position, bool sliding, int window) {
    std::vector<uint16_t> m;
    gptoss_fill_window_mask(m, start, len, position, sliding, window);
    std::string s;
    // A value that is neither constant becomes "?", so it fails the comparison instead of passing
    // as hidden.
    for (uint16_t v : m) s += v == vxg_gptoss::kMaskZero ? '.' : (v == vxg_gptoss::kMaskHidden ? 'x' : '?');
    return s;
}

TEST(GptOssWindowMask, AdmitsRowsUpToThePositionWithinTheWindow) {
    struct Case {
        int start, len, position;
        bool sliding;
        int window;
        const char* want;
    };
    // The offset case covers keys 2 to 5; position 5 with a window of 3 admits 3 to 5, so key 2 is
    // hidden. Lengths of zero and below must give an empty row.
    const Case cases[] = {
        {0, 1, 0, false, 0, "."},
        {0, 6, 3, false, 0, "....xx"},     // rows beyond the position are hidden
        {0, 6, 4, true, 3, "xx...x"},      // the last three positions
        {0, 4, 2, true, 3, "...x"},        // window not yet full
        {2, 4, 5, true, 3, "x..."},      // window start offsets the rows
        {0, 8, 7, true, 8, "........"},
        {0, 0, 3, false, 0, ""},
        {0, -2, 3, false, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pattern(c.start, c.len, c.position, c.sliding, c.window), c.want)
            << c.start << " " << c.len << " " << c.position << " " << c.sliding << " " << c.window;
}

TEST(GptOssWindowMask, SlidingLayerAt300AttendsRows173To300) {
    std::vector<uint16_t> m;
    gptoss_fill_window_mask(m, 0, 512, 300, true, 128);
    // 300 - 128 + 1 = 173 is the first admitted row; the window counts the position itself.
    for (int j = 0; j < 512; ++j) EXPECT_EQ(m[size_t(j)] == 0, j >= 173 && j <= 300) << j;
}

}  // namespace
