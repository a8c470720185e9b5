/*
 * Checks the host-side attention masks in three steps: hand-worked one-row cases, large fills
 * against one-row fills, and the way work is divided over threads. The one-row cases fix what a
 * correct row looks like. The large fills then only have to agree with one-row fills of the same
 * positions, which stay far below the threading threshold. The last test looks at the division
 * itself, without a mask.
 */
#include "runners/tarn_sable/tarn_sable_masks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace vxg_tarn_sable {
namespace {

// The visible columns of row 0.
std::vector<int> visible(const std::vector<uint16_t>& m, int kv_len, int row = 0) {
    std::vector<int> out;
    for (int c = 0; c < kv_len; ++c)
        if (m[size_t(row) * kv_len + c] == kMaskVisible) out.push_back(c);
    return out;
}

std::vector<int> span(int lo, int hi) {
    std::vector<int> v;
    for (int c = lo; c <= hi; ++c) v.push_back(c);
    return v;
}

TEST(TqsMasks, WindowAndRingCasesShowExactlyTheirColumns) {
    struct Case {
        const char* name;
        bool ring;
        int kv_len, pos, total, window, base;
        std::vector<int> want;
    };
    // With a window of 4096 the query at 5000 sees positions from 905, so a base of 768 makes them
    // columns 137 to 4232. In the wrapping ring, positions 6 to 9 fall in slots 6, 7, 0 and 1 of
    // 8.
    const std::vector<Case> cases = {
        {"causal", false, 256, 9, 10, 0, 0, span(0, 9)},
        {"window", false, 256, 9, 10, 4, 0, span(6, 9)},
        {"window from a base", false, 4352, 5000, 5001, 4096, 768, span(905 - 768, 5000 - 768)},
        {"base past the row", false, 256, 100, 101, 0, 256, {}},
        {"never past the call's rows", false, 16, 3, 2, 0, 0, span(0, 1)},
        {"ring window wraps", true, 8, 9, 0, 4, 0, {0, 1, 6, 7}},
        {"ring filling", true, 8, 3, 0, 0, 0, span(0, 3)},
        {"ring full", true, 8, 20, 0, 0, 0, span(0, 7)},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> m(3, 0x1234);  // resized and overwritten
        if (c.ring)
            fill_tqs_ring_mask(m, c.kv_len, 1, c.pos, c.window);
        else
            fill_tqs_mask(m, c.kv_len, 1, c.pos, c.total, c.window, c.base);
        ASSERT_EQ(m.size(), size_t(c.kv_len)) << c.name;
        EXPECT_EQ(visible(m, c.kv_len), c.want) << c.name;
        // visible() skips whatever is not the visible value, so a leftover 0x1234 would pass as
        // hidden without this loop.
        for (uint16_t v : m) EXPECT_TRUE(v == kMaskVisible || v == kMaskHidden) << c.name;
    }
}

TEST(TqsMasks, ParallelFillsEqualARowByRowFill) {
    // 4096 x 1024 is 2^22 entries, twice the threshold for threads.
    const int rows = 4096, cols = 1024, pos = 3000, window = 700, base = 2048;
    std::vector<uint16_t> m;
    fill_tqs_mask(m, cols, rows, pos, pos + rows, window, base);
    for (int j = 0; j < rows; j += 37) {
        std::vector<uint16_t> one;
        // The total stays that of the large fill, so both rows have the same upper limit.
        fill_tqs_mask(one, cols, 1, pos + j, pos + rows, window, base);
        ASSERT_TRUE(std::equal(one.begin(), one.end(), m.begin() + size_t(j) * cols)) << j;
    }
    std::vector<uint16_t> r;
    fill_tqs_ring_mask(r, cols, rows, pos, window);
    for (int j = 0; j < rows; j += 37) {
        std::vector<uint16_t> one;
        fill_tqs_ring_mask(one, cols, 1, pos + j, window);
        ASSERT_TRUE(std::equal(one.begin(), one.end(), r.begin() + size_t(j) * cols)) << j;
    }
}

TEST(TqsMasks, LargeFillsSplitIntoAtMostEightContiguousRanges) {
    EXPECT_EQ(tqs_mask_workers(4096, 4096LL * 1024, 12), 8);
    EXPECT_EQ(tqs_mask_workers(1024, 1024LL * 1024, 12), 1);
    EXPECT_EQ(tqs_mask_workers(4096, 4096LL * 1024, 0), 1);
    EXPECT_EQ(tqs_mask_workers(3, 3LL << 21, 12), 3);
    std::mutex mu;
    std::set<std::pair<int, int>> ranges;
    tqs_parallel_rows(4096, 4096LL * 1024, [&](int first, int end) {
        // The callback may run on several threads at once, and std::set needs the lock.
        std::lock_guard<std::mutex> lock(mu);
        ranges.insert({first, end});
    });
    int next = 0;
    // The set is ordered by first row, so a gap or an overlap between ranges breaks the chain.
    for (auto [first, end] : ranges) {
        EXPECT_EQ(first, next);
        next = end;
    }
    EXPECT_EQ(next, 4096);
    const unsigned hw = std::thread::hardware_concurrency();
    EXPECT_EQ(int(ranges.size()), tqs_mask_workers(4096, 4096LL * 1024, hw));
}

}  // namespace
}  // namespace vxg_tarn_sable
