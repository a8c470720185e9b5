/*
 * Checks the dense copies of tensor_pack.h in three ways: a small matrix worked by hand, random
 * records compared with an independent gather over the same memory, and a shape too large to pack.
 * The random test covers both the 2-D and 3-D overloads in standard and transposed order.
 */
#include "runtime/memory/tensor_pack.h"

#include <gtest/gtest.h>

#include "testing/strided_layout.h"

namespace vxg {
namespace {

using vxg_test::layout_of;
using vxg_test::RecordMaker;

TEST(TensorPack, TransposedPackOfTwoByThree) {
    float m[6] = {0, 1, 2, 10, 11, 12};  // (r, c) = 10 r + c
    const TensorView2DDesc d{m, 2, 3, 3, 1, 24};
    // Transposed, (r, c) lands at c x 2 + r, so the value 10 at (1, 0) moves to index 1.
    EXPECT_EQ(pack_m2(d), (std::vector<float>{0, 10, 1, 11, 2, 12}));
    EXPECT_EQ(pack_standard(d), (std::vector<float>{0, 1, 2, 10, 11, 12}));
}

// Packed copies hold the record's elements in the dense order ggml reads them, for any
// strides, including zero and overlapping ones.
TEST(TensorPack, MatchesElementByElementReadsOnRandomRecords) {
    RecordMaker mk(7);
    std::vector<float> memory(4096);
    for (float& v : memory) v = mk.value();
    for (int iter = 0; iter < 200; ++iter) {
        const bool arbitrary = iter % 2 == 0;
        {
            const int rows = mk.extent(6), cols = mk.extent(6);
            auto s = mk.strides({cols, rows}, arbitrary);
            TensorView2DDesc d{memory.data(), rows, cols, s[1], s[0], 0};
            // Together with the parity of iter this covers all four pairings of arbitrary or other
            // strides, swapped or not.
            if (iter % 4 < 2) std::swap(d.row_stride, d.col_stride);
            // Computed after the swap, since exchanging the strides of unequal extents changes the
            // span.
            d.raw_bytes = required_raw_bytes(d);
            ASSERT_TRUE(validate_desc(d, "m"));
            EXPECT_EQ(pack_standard(d), layout_of(d, false).gather(d.data)) << iter;
            EXPECT_EQ(pack_m2(d), layout_of(d, true).gather(d.data)) << iter;
        }
        {
            const int a = mk.extent(4), b = mk.extent(4), c = mk.extent(4);
            auto s = mk.strides({c, b, a}, arbitrary);
            TensorView3DDesc d{memory.data(), a, b, c, s[2], s[1], s[0], 0};
            d.raw_bytes = required_raw_bytes(d);
            ASSERT_TRUE(validate_desc(d, "m"));
            EXPECT_EQ(pack_standard(d), layout_of(d, false).gather(d.data)) << iter;
            EXPECT_EQ(pack_m2(d), layout_of(d, true).gather(d.data)) << iter;
        }
    }
}

TEST(TensorPack, RefusesShapesWhoseSizeOverflows) {
    float one = 1;
    // Zero strides let one float back the whole shape, so the record is readable and only the
    // element count is too large. The exception comes before any buffer is allocated.
    const TensorView3DDesc d{&one, INT32_MAX, INT32_MAX, INT32_MAX, 0, 0, 0, 4};
    EXPECT_THROW(pack_standard(d), std::length_error);
}

}  // namespace
}  // namespace vxg
