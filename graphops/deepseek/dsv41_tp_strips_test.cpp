/*
 * Tests the strip arithmetic and the worker pool without a model or a backend. Fixed cases pin
 * exact lengths and offsets, and a seeded random sweep checks the properties that must hold for
 * any accepted input: strips follow one another without gaps, are nonempty and aligned, and differ
 * by at most one unit. Further tests cover refused inputs and how the pool behaves when jobs
 * throw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/tp_executor.h"

namespace {

using vxg_dsv41_tp::split;
using vxg_dsv41_tp::split_outputs;
using vxg_dsv41_tp::split_weights;
using vxg_dsv41_tp::strip;

std::vector<int64_t> lengths(const std::vector<strip>& s) {
    std::vector<int64_t> out;
    for (const strip& x : s) out.push_back(x.length);
    return out;
}

TEST(Dsv41TpStrips, KnownRows) {
    // 4096 is 32 units of 128: 10 per rank and 2 left over, which go to ranks 0 and 1, or to ranks
    // 1 and 2 under rotation 1.
    const auto s = split(4096, 128, 3, 0);
    EXPECT_EQ(lengths(s), (std::vector<int64_t>{1408, 1408, 1280}));
    EXPECT_EQ(s[1].offset, 1408);
    EXPECT_EQ(s[2].offset, 2816);
    EXPECT_EQ(lengths(split(4096, 128, 3, 1)), (std::vector<int64_t>{1280, 1408, 1408}));
    // 7168 = 56 units of 128 over 16 ranks: 8 ranks take 4 units, 8 take 3.
    const auto o = split_outputs(7168, 16, 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(o[size_t(i)].length, i < 8 ? 512 : 384) << i;
    EXPECT_EQ(lengths(split_outputs(100, 2, 0)), (std::vector<int64_t>{50, 50}));
    // F16 over 2048: 64-row units (32 units, 8 each); over 2000: 2-row units.
    EXPECT_EQ(lengths(split_weights(2048, GGML_TYPE_F16, 4, 0)), (std::vector<int64_t>{512, 512, 512, 512}));
    // 2000 is not a multiple of 64, so the unit falls back to 2 rows: 1000 units, 250 per rank.
    EXPECT_EQ(lengths(split_weights(2000, GGML_TYPE_F16, 4, 0)), (std::vector<int64_t>{500, 500, 500, 500}));
    // 2112 is 33 units of 64; rotation 1 hands the odd unit to rank 1, giving 9 * 64 = 576.
    EXPECT_EQ(lengths(split_weights(2048 + 64, GGML_TYPE_BF16, 4, 1)), (std::vector<int64_t>{512, 576, 512, 512}));
    // Unit is lcm(align, 2): align 3 gives 6-row units.
    EXPECT_EQ(lengths(split(18, 3, 2, 0)), (std::vector<int64_t>{12, 6}));
}

TEST(Dsv41TpStrips, RandomLengthsPartitionAlignAndBalance) {
    std::mt19937 rng(7);
    for (int iter = 0; iter < 2000; ++iter) {
        const int ranks = 2 + int(rng() % 15);
        const int64_t align = std::vector<int64_t>{1, 2, 3, 32, 64, 128}[rng() % 6];
        const int64_t unit = std::lcm(align, int64_t(2));
        // At least one unit per rank, so split has no reason to refuse.
        const int64_t total = unit * (ranks + int64_t(rng() % 100));
        const int rotation = int(rng() % 50);
        const auto s = split(total, align, ranks, rotation);
        ASSERT_EQ(s.size(), size_t(ranks));
        int64_t next = 0, lo = total, hi = 0;
        for (const strip& x : s) {
            ASSERT_EQ(x.offset, next);
            ASSERT_GT(x.length, 0);
            ASSERT_EQ(x.length % unit, 0);
            next += x.length;
            lo = std::min(lo, x.length);
            hi = std::max(hi, x.length);
        }
        ASSERT_EQ(next, total);
        ASSERT_LE(hi - lo, unit);
    }
}

TEST(Dsv41TpStrips, Refusals) {
    struct Row {
        int64_t total, align;
        int ranks;
    };
    // In order: empty total, zero alignment, too few ranks, too many ranks, a total that is not a
    // multiple of the unit, and 2 units for 3 ranks.
    for (const Row& r : std::vector<Row>{{0, 2, 2}, {100, 0, 2}, {100, 2, 1}, {100, 2, 17}, {99, 2, 2}, {4, 2, 3}}) {
        try {
            split(r.total, r.align, r.ranks, 0);
            ADD_FAILURE() << r.total << " " << r.align << " " << r.ranks;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot form nonempty aligned V4.1 TP strips");
        }
    }
}

TEST(Dsv41TpWorkers, RunsEveryIndexAndRethrowsTheFirstFailure) {
    vxg_dsv41_tp::workers pool(4);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> seen(4);
        pool.run([&](int i) { seen[size_t(i)]++; });
        for (auto& s : seen) ASSERT_EQ(s.load(), 1);
    }
    std::atomic<int> finished{0};
    try {
        pool.run([&](int i) {
            finished++;
            // Two indices throw, yet run must wait for all four before it rethrows, which the
            // count of finished jobs confirms.
            if (i >= 2) throw std::runtime_error("rank failed");
        });
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "rank failed");
    }
    EXPECT_EQ(finished.load(), 4);
    pool.run([](int) {});  // a failed run leaves the pool usable
}

}  // namespace
