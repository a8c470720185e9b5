// Block maxima (kind 13) and block masks (kind 14) against loops in double, on one
// thread and on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/child_abort.h"
#include "testing/dsv4_fused_node.h"
#include "testing/graph_test_util.h"

namespace {

using vxg_test::floats_of;
using vxg_test::fused_desc;
using vxg_test::FusedNode;

// Checks the block maximum and block mask operations by running each as a single graph node and
// comparing the whole result with a plain reference loop. Two helpers derive the tensor shapes
// from the input vectors, build the node, run it and return its values as floats. The fixtures mix
// infinities, NaN, out-of-range indices and a short last block. Neither reference result contains
// NaN, so whole vectors can be compared for exact equality.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The row count is the length of forced. blocks_override lets a case request a wrong block count,
// and with B 0 it also avoids the division by zero in the default formula.
std::vector<float> block_max(const std::vector<float>& scores, int64_t width, const std::vector<int32_t>& forced,
                             int32_t B, int threads, int64_t blocks_override = -1) {
    const int64_t rows = int64_t(forced.size());
    const int64_t blocks = blocks_override >= 0 ? blocks_override : (width + B - 1) / B;
    FusedNode f;
    ggml_tensor* out = f.node(GGML_TYPE_F32, blocks, rows, 1, 1, {f.f32(scores, width, rows), f.i32(forced, rows)},
                              fused_desc(13, B), -1);
    f.run(threads);
    return floats_of(out);
}

// Rows follow from sel, which must hold K entries for each; block_scores must then hold blocks
// times that many values.
std::vector<float> block_mask(const std::vector<float>& block_scores, int64_t blocks, const std::vector<int32_t>& sel,
                              int64_t K, int64_t width, int32_t B, int threads, ggml_type out_type = GGML_TYPE_F16) {
    const int64_t rows = int64_t(sel.size()) / K;
    FusedNode f;
    ggml_tensor* out = f.node(out_type, width, rows, 1, 1, {f.f32(block_scores, blocks, rows), f.i32(sel, K, rows)},
                              fused_desc(14, B), -1);
    f.run(threads);
    return floats_of(out);
}

// --- rows that end the process: first ---

TEST(Dsv4BlockOpsAbort, ImpossibleShapesEndTheProcess) {
    struct Case {
        const char* name;
        const char* text;
        void (*body)();
    } cases[] = {
        {"block width 0", "d->i0 > 0 && blocks == (width + d->i0 - 1) / d->i0",
         [] { block_max(std::vector<float>(10, 0.0f), 10, {0}, 0, 1, 2); }},
        {"one block short", "d->i0 > 0 && blocks == (width + d->i0 - 1) / d->i0",
         [] { block_max(std::vector<float>(11, 0.0f), 11, {0}, 5, 1, 2); }},
        {"mask of floats", "d->i0 > 0 && dst->type == GGML_TYPE_F16",
         [] {
             // Two blocks of 4 fit the 8 columns exactly, so the float result type is what trips
             // the assertion.
             block_mask({0.0f, 0.0f}, 2, {0}, 1, 8, 4, 1, GGML_TYPE_F32);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxg_test::expect_abort_with(c.body, c.text);
    }
}

TEST(Dsv4BlockOps, BlockMaximumIgnoresNanAndForcesTheQuerysBlock) {
    // 23 columns leave 3 for the fifth block, and 37 rows of 5 blocks make 185 items, which 4
    // threads cannot share evenly.
    const int64_t width = 23, rows = 37;
    const int32_t B = 5;
    std::vector<float> scores = vxg_test::seeded_values(size_t(width * rows), 1, -4.0f, 4.0f);
    for (size_t i = 0; i < scores.size(); i += 7) scores[i] = -kInf;
    // Runs after the infinities and overwrites some of them, index 14 for one.
    for (size_t i = 3; i < scores.size(); i += 11) scores[i] = kNan;
    for (int64_t c = 20; c < 23; ++c) scores[size_t(2 * width + c)] = kNan;  // a last block of NaN only
    std::vector<int32_t> forced(static_cast<size_t>(rows));
    // Covers no forced column (row 0), a real one (row 1 has column 5, so block 1) and one past
    // the end (row 5 has column 25, so block 5 of 0 to 4).
    for (int64_t r = 0; r < rows; ++r) forced[size_t(r)] = r % 4 == 0 ? -1 : int32_t((r * 5) % 40);
    const int64_t blocks = (width + B - 1) / B;
    std::vector<float> want;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t b = 0; b < blocks; ++b) {
            // A block without numbers keeps this start value. The maximum is one of the input
            // floats, so the later cast back from double is exact.
            double v = -INFINITY;
            for (int64_t c = b * B; c < std::min<int64_t>(b * B + B, width); ++c)
                if (!std::isnan(scores[size_t(r * width + c)])) v = std::max(v, double(scores[size_t(r * width + c)]));
            if (forced[size_t(r)] >= 0 && forced[size_t(r)] / B == b) v = INFINITY;
            want.push_back(float(v));
        }
    EXPECT_EQ(block_max(scores, width, forced, B, 1), want);
    EXPECT_EQ(block_max(scores, width, forced, B, 4), want);
    EXPECT_EQ(want[size_t(2 * blocks + 4)], -kInf);  // the fixture has its all-NaN block
}

TEST(Dsv4BlockOps, BlockMaskOpensOnlyLiveSelectedBlocks) {
    // Five blocks of 5 would cover 25 columns, so the last one must be cut at 23.
    const int64_t width = 23, blocks = 5, K = 4, rows = 29;
    const int32_t B = 5;
    std::vector<float> bs = vxg_test::seeded_values(size_t(blocks * rows), 2);
    for (size_t i = 1; i < bs.size(); i += 6) bs[i] = -kInf;
    for (size_t i = 4; i < bs.size(); i += 9) bs[i] = kNan;
    std::vector<int32_t> sel;
    // Row 0 selects -1, 1, 3 and 5, of which two are out of range; row 1 selects 2, 4, 6 and 0.
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < K; ++j) sel.push_back(int32_t((r * 3 + j * 2) % 8) - 1);  // -1 .. 6, some repeated
    // Starts fully closed, so a skipped selection leaves its columns at minus infinity.
    std::vector<float> want(size_t(width * rows), -kInf);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < K; ++j) {
            const int32_t p = sel[size_t(r * K + j)];
            if (p < 0 || p >= blocks) continue;
            const float s = bs[size_t(r * blocks + p)];
            if (s == -kInf || std::isnan(s)) continue;
            for (int64_t c = p * B; c < std::min<int64_t>(p * B + B, width); ++c) want[size_t(r * width + c)] = 0.0f;
        }
    EXPECT_EQ(block_mask(bs, blocks, sel, K, width, B, 1), want);
    EXPECT_EQ(block_mask(bs, blocks, sel, K, width, B, 4), want);
}

}  // namespace
