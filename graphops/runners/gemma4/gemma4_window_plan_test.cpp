// The per-layer window plan and the rebuilt graph's windows.
#include <gtest/gtest.h>

#include <climits>

#include "runners/gemma4/gemma4_window_plan.h"

namespace {

using vxg_gemma4::LayerGeometry;

LayerGeometry layer(bool ring, int capacity, int attn_len, int head_dim = 64, bool sharing = false) {
    return LayerGeometry{head_dim, 1, head_dim, head_dim, 0, sharing, capacity, ring, attn_len};
}

TEST(Gemma4WindowPlan, MaskLengthsGrowEvery256PositionsWithinTheCapacity) {
    struct Case {
        int position;
        bool ring;
        int capacity;
        int len, valid;
        int64_t row;
    } cases[] = {
        {0, false, 4096, 256, 1, 0},   {0, true, 100, 100, 1, 0},      {255, false, 4096, 256, 256, 255},
        {256, false, 4096, 512, 257, 256}, {511, true, 512, 512, 512, 511}, {512, true, 512, 512, 512, 0},
        {700, true, 512, 512, 512, 188},   {299, false, 300, 300, 300, 299},
    };
    for (const Case& c : cases) {
        const auto plan = vxg_gemma4::window_plan({layer(c.ring, c.capacity, 0)}, c.position);
        EXPECT_EQ(plan.len[0], c.len) << c.position;
        EXPECT_EQ(plan.valid[0], c.valid) << c.position;
        EXPECT_EQ(plan.row[0], c.row) << c.position;
    }
    EXPECT_EQ(vxg_gemma4::round_up_256(255), 256);
    EXPECT_EQ(vxg_gemma4::round_up_256(256), 512);
    // A window short of the valid rows cannot be kept; a sharing layer's does not count.
    const std::vector<LayerGeometry> short_global{layer(false, 200, 0)};
    EXPECT_FALSE(vxg_gemma4::window_plan_keepable(short_global, vxg_gemma4::window_plan(short_global, 250)));
    const std::vector<LayerGeometry> shared{layer(false, 300, 0), layer(false, 300, 0, 64, true)};
    EXPECT_TRUE(vxg_gemma4::window_plan_keepable(shared, vxg_gemma4::window_plan(shared, 250)));
}

TEST(Gemma4WindowPlan, RebuiltWindowsStartAtTheOldestPositionAndPadWideHeads) {
    // Ring of 1024 rows, window 512, position 700: rows 189 .. 700.
    auto w = vxg_gemma4::transient_window(layer(true, 1024, 512), 700);
    EXPECT_EQ(w.start, 189);
    EXPECT_EQ(w.rows, 512);
    EXPECT_FALSE(w.masked);
    // A full ring in storage order (the flat switch on by default).
    w = vxg_gemma4::transient_window(layer(true, 512, 512), 900);
    EXPECT_EQ(w.start, 0);
    EXPECT_EQ(w.rows, 512);
    EXPECT_EQ(vxg::swa_decode_window_start(900, 512, 512), 0);
    EXPECT_EQ(vxg::swa_decode_window_start(900, 100, 512), 289);
    // The caller's window at the ends of the int range: the start still names a ring row.
    EXPECT_EQ(vxg::swa_decode_window_start(5, INT32_MIN, 8), 6);  // (6 + 2^31) mod 8
    EXPECT_EQ(vxg::swa_decode_window_start(INT32_MAX - 1, -INT32_MAX, 1000), 294);  // (2^32 - 2) mod 1000
    EXPECT_EQ(vxg::swa_decode_window_start(0, 7, 8), 2);  // (1 - 7) mod 8
    // Head width 512 at position 299: 512 rows under a mask (within a 600-row cache).
    w = vxg_gemma4::transient_window(layer(false, 600, 300, 512), 299);
    EXPECT_EQ(w.rows, 512);
    EXPECT_TRUE(w.masked);
    w = vxg_gemma4::transient_window(layer(false, 400, 300, 576), 299);
    EXPECT_EQ(w.rows, 400);
    w = vxg_gemma4::transient_window(layer(false, 600, 300, 256), 299);
    EXPECT_EQ(w.rows, 300);
    EXPECT_FALSE(w.masked);
}

}  // namespace
