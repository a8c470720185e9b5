/*
 * Checks the mask row filler against a table of lengths, including oversized, zero and negative
 * ones.
 */
#include "runtime/attention/flash_attn_mask.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ggml.h"

namespace {

TEST(FlashAttnMaskTest, FirstValidPositionsAreVisible) {
    const uint16_t hidden = ggml_fp32_to_fp16(-INFINITY);
    // zeros is the visible prefix expected after clamping: 5 with valid 7 gives 5, valid -2 gives
    // 0, and count -1 gives an empty row.
    const struct {
        int32_t count, valid, zeros;
    } cases[] = {{5, 7, 5}, {5, -2, 0}, {5, 3, 3}, {5, 0, 0}, {0, 3, 0}, {-1, 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << "," << c.valid);
        std::vector<uint16_t> mask(9, 0x1234);  // old contents are replaced
        vxg::fill_flash_attn_mask(mask, c.count, c.valid);
        ASSERT_EQ(mask.size(), static_cast<size_t>(std::max(c.count, 0)));
        for (int i = 0; i < static_cast<int>(mask.size()); ++i) EXPECT_EQ(mask[i], i < c.zeros ? 0 : hidden) << i;
    }
    EXPECT_TRUE(std::isinf(ggml_fp16_to_fp32(hidden)));
}

}  // namespace
