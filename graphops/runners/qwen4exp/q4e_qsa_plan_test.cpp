/*
 * Checks the plan against values worked out by hand. The cases cover plain text positions,
 * repeated first coordinates, positions far beyond the cache length, a sequence shorter than one
 * block, and refused arguments. Most expectations compare exact integers or exact bias constants,
 * so a change in slot order or array layout shows up at once.
 */
#include "runners/qwen4exp/q4e_qsa_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vxg::q4e::q4e_qsa_plan;
using vxg::q4e::Q4eQsaPlan;

std::vector<int32_t> text_history(int first, int count) {
    std::vector<int32_t> h;
    for (int i = 0; i < count; ++i) h.insert(h.end(), {first + i, first + i, first + i});
    return h;
}

// The bias values a slot can carry: 0 leaves the choice to the score, 1e9 lifts the slot above
// ordinary scores, and minus infinity rules it out.
constexpr float kOpen = 0.0f, kKept = 1e9f;
const float kNever = -std::numeric_limits<float>::infinity();

TEST(Q4eQsaPlan, TextBlocksChooseOnlyBlocksEndingBeforeTheQuery) {
    // 40 rows, blocks of 16: rows 0-15 and 16-31 complete, 32-39 local.
    const auto h = text_history(0, 40);
    // Queries start at row 10, so query j sits at position j + 10. 10 + 30 = 40 uses the visible
    // rows to the last one.
    const Q4eQsaPlan p = q4e_qsa_plan(h.data(), 40, 48, 10, 30, 16);
    ASSERT_EQ(p.n_blocks, 3);
    EXPECT_FALSE(p.repeated);
    for (int r = 0; r < 48; ++r) EXPECT_EQ(p.row_blocks[r], r < 32 ? r / 16 : 2) << r;
    for (int m = 0; m < 2; ++m)
        for (int slot = 0; slot < 16; ++slot) EXPECT_EQ(p.gather[m * 16 + slot], m * 16 + slot);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(p.block_pos[k * 3 + 0], 0);
        EXPECT_EQ(p.block_pos[k * 3 + 1], 16);
        EXPECT_EQ(p.block_pos[k * 3 + 2], 0);
    }
    struct Case { int pos; float b0, b1, b2; };
    // The cases sit on both sides of the block edges. Position 14 has frontier 15 and reaches
    // nothing; position 15 has frontier 16 and opens block 0, so a block may end at the query
    // itself.
    for (const Case c : {Case{10, kKept, kKept, kKept}, Case{14, kKept, kKept, kKept}, Case{15, kOpen, kKept, kKept},
                         Case{20, kOpen, kKept, kKept}, Case{31, kOpen, kOpen, kKept}, Case{39, kOpen, kOpen, kKept}}) {
        const int j = c.pos - 10;
        EXPECT_EQ(p.bias[j * 3 + 0], c.b0) << c.pos;
        EXPECT_EQ(p.bias[j * 3 + 1], c.b1) << c.pos;
        EXPECT_EQ(p.bias[j * 3 + 2], c.b2) << c.pos;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(p.query_pos[k * 30 + j], c.pos);
    }
}

TEST(Q4eQsaPlan, RepeatedFirstCoordinateSortsStablyAndTakesBlockPositionsFromTheFirstRow) {
    // Rows 0 and 3 are both (1, 0, 0), and rows 1 and 2 differ only in the second coordinate.
    // Sorting gives 2, 1, 0, 3, where 0 stays before 3 because the sort is stable.
    const std::vector<int32_t> h = {1, 0, 0, 0, 5, 0, 0, 1, 0, 1, 0, 0};
    const Q4eQsaPlan p = q4e_qsa_plan(h.data(), 4, 4, 3, 1, 2);
    ASSERT_TRUE(p.repeated);
    EXPECT_EQ(p.order, (std::vector<int32_t>{2, 1, 0, 3}));
    EXPECT_EQ(p.gather, (std::vector<int32_t>{2, 1, 0, 3}));
    EXPECT_EQ(p.row_blocks, (std::vector<int32_t>{1, 0, 0, 1}));
    // Block 0 takes row 2's (0, 1, 0) and block 1 takes row 0's (1, 0, 0). The fourth section
    // repeats the first.
    EXPECT_EQ(p.block_pos, (std::vector<int32_t>{0, 1, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(p.query_pos, (std::vector<int32_t>{1, 0, 0, 1}));
    EXPECT_EQ(p.bias, (std::vector<float>{kOpen, kOpen}));
}

TEST(Q4eQsaPlan, CompleteBlocksFarPastTheSlotCountFillSlotsInOrder) {
    // Positions 96-111 in blocks of 8: keys 12 and 13 take slots 0 and 1.
    const auto h = text_history(96, 16);
    // 20 cache rows in blocks of 8 give 3 slots. The query at 111 reaches 112, past both starts.
    const Q4eQsaPlan p = q4e_qsa_plan(h.data(), 16, 20, 15, 1, 8);
    ASSERT_EQ(p.n_blocks, 3);
    EXPECT_EQ(p.block_pos[0], 96);
    EXPECT_EQ(p.block_pos[1], 104);
    EXPECT_EQ(p.block_pos[2], 0);
    for (int r = 16; r < 20; ++r) EXPECT_EQ(p.row_blocks[r], 2);
    EXPECT_EQ(p.bias, (std::vector<float>{kOpen, kOpen, kKept}));
}

TEST(Q4eQsaPlan, UnusedSlotsAreNeverChosen) {
    const auto h = text_history(0, 3);
    // Three rows cannot fill a block of 4, so K is 0 and slot 0 serves as the shared slot for all
    // 64 rows.
    const Q4eQsaPlan p = q4e_qsa_plan(h.data(), 3, 64, 2, 1, 4);
    ASSERT_EQ(p.n_blocks, 16);
    EXPECT_EQ(p.bias[0], kKept);
    for (int m = 1; m < 16; ++m) EXPECT_EQ(p.bias[m], kNever);
    for (int r = 0; r < 64; ++r) EXPECT_EQ(p.row_blocks[r], 0);
}

TEST(Q4eQsaPlan, RefusesBadPlans) {
    const auto h = text_history(0, 8);
    std::vector<int32_t> negative = h;
    // Entry 4 is the middle coordinate of row 1, so the check must look beyond the first
    // coordinate.
    negative[4] = -1;
    struct Case { const int32_t* hist; int64_t V, L, s, T, B; const char* message; };
    // The last three size cases separate the two checks. L = 2^31 fails the first one; 2^31 - 64
    // passes it but gives too many blocks; 2^28 blocks with 8 queries make exactly 2^31 bias
    // entries.
    for (const Case c : {
             Case{nullptr, 8, 8, 0, 1, 4, "qwen4exp QSA: invalid position plan"},
             Case{h.data(), 8, 7, 0, 1, 4, "qwen4exp QSA: invalid position plan"},
             Case{h.data(), 8, 8, 8, 1, 4, "qwen4exp QSA: invalid position plan"},
             Case{h.data(), 8, 8, 0, 0, 4, "qwen4exp QSA: invalid position plan"},
             Case{h.data(), 8, 8, 0, 1, 65, "qwen4exp QSA: invalid position plan"},
             Case{h.data(), 8, 8, 0, 1, 0, "qwen4exp QSA: invalid position plan"},
             Case{h.data(), 8, int64_t(1) << 31, 0, 1, 1, "qwen4exp QSA: invalid position plan"},
             Case{h.data(), 8, (int64_t(1) << 31) - 64, 0, 1, 1, "qwen4exp QSA: position plan overflow"},
             Case{h.data(), 8, int64_t(1) << 28, 0, 8, 1, "qwen4exp QSA: position plan overflow"},
             Case{negative.data(), 8, 8, 0, 1, 4, "qwen4exp QSA: negative coordinate"},
         }) {
        try {
            q4e_qsa_plan(c.hist, c.V, c.L, c.s, c.T, c.B);
            ADD_FAILURE() << "accepted L=" << c.L << " B=" << c.B;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << "L=" << c.L << " B=" << c.B;
        }
    }
    // 64 is the largest block size allowed, and having no complete block is not an error.
    EXPECT_NO_THROW(q4e_qsa_plan(h.data(), 8, 8, 0, 1, 64));
}

}  // namespace
