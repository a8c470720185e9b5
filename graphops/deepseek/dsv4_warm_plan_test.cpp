/*
 * Checks merge_file_warm_ranges and plan_file_warm as pure arithmetic, without opening a file.
 * Random ranges with made-up addresses go through the merge, and bytes_of turns input and output
 * into byte sets that must be equal. The merged list then goes to the planner, and
 * expect_sound_plan walks the plan against it with a running cursor. Small tables of fixed cases
 * pin down the exact counts and shares. The addresses are only compared and subtracted, never
 * read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "deepseek/dsv4_warm.h"

namespace {

using vxg_dsv4::file_warm_plan;
using vxg_dsv4::file_warm_range;
using vxg_dsv4::merge_file_warm_ranges;
using vxg_dsv4::plan_file_warm;

// Two mappings per file at different displacements; kind 0 is "not mapped".
const void* mapped_at(int32_t file, int kind, uint64_t offset) {
    if (kind == 0) return nullptr;
    // File 1, kind 2, offset 5 gives 0x10120005. Test offsets stay far below 0x10000, so file,
    // kind and offset cannot run into each other.
    return reinterpret_cast<const void*>(uintptr_t(0x10000000) + uintptr_t(file) * 0x100000 +
                                         uintptr_t(kind) * 0x10000 + uintptr_t(offset));
}

// Undoes mapped_at by subtracting the file and offset parts, which leaves only the kind step. A
// result of -1 means the pointer did not move along with the offset, as after a wrong join.
int kind_of(const file_warm_range& r) {
    if (!r.mapped) return 0;
    const uintptr_t d = uintptr_t(r.mapped) - uintptr_t(r.offset) - uintptr_t(0x10000000) -
                        uintptr_t(r.file) * 0x100000;
    return d == 0x10000 ? 1 : d == 0x20000 ? 2 : -1;
}

using ByteSet = std::set<std::tuple<int32_t, int, uint64_t>>;  // (file, kind, byte)

// The set drops duplicates, so overlapping inputs compare equal to their merged form. The kind is
// part of the key, so a byte that is both mapped and unmapped counts as two.
ByteSet bytes_of(const std::vector<file_warm_range>& ranges) {
    ByteSet s;
    for (const file_warm_range& r : ranges)
        for (uint64_t b = r.offset; b < r.offset + r.length; ++b) s.insert({r.file, kind_of(r), b});
    return s;
}

std::vector<file_warm_range> random_ranges(std::mt19937& rng) {
    std::vector<file_warm_range> v(rng() % 12);
    for (file_warm_range& r : v) {
        // One in ten draws lowers the index by one, so file -1 turns up as well and must be
        // carried through the merge like the others.
        r.file = int32_t(rng() % 3) - (rng() % 10 == 0 ? 1 : 0);
        // The small span of offsets makes overlapping, touching and nested ranges common; a
        // quarter of the ranges are forced to be empty.
        r.offset = rng() % 120;
        r.length = rng() % 4 == 0 ? 0 : rng() % 30;
        r.mapped = mapped_at(r.file, int(rng() % 3), r.offset);
    }
    return v;
}

TEST(FileWarmMerge, CoversExactlyTheInputBytesAndJoinsOnlyContinuingMappings) {
    // The fixed seed makes a failing iteration repeatable.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 2000; ++iter) {
        const std::vector<file_warm_range> in = random_ranges(rng);
        const std::vector<file_warm_range> out = merge_file_warm_ranges(in);
        ASSERT_EQ(bytes_of(out), bytes_of(in)) << "iteration " << iter;
        uint64_t in_sum = 0, out_sum = 0;
        for (const auto& r : in) in_sum += r.length;
        for (size_t i = 0; i < out.size(); ++i) {
            out_sum += out[i].length;
            ASSERT_GT(out[i].length, 0u);
            // Every merged range still maps at one of the input displacements.
            ASSERT_NE(kind_of(out[i]), -1);
            // Equal keys are allowed, because a mapped and an unmapped range may start at the same
            // byte of the same file.
            if (i > 0)
                ASSERT_TRUE(std::make_pair(out[i - 1].file, out[i - 1].offset) <=
                            std::make_pair(out[i].file, out[i].offset));
        }
        // Merging never adds bytes.
        ASSERT_LE(out_sum, in_sum);
    }
}

TEST(FileWarmMerge, Rows) {
    const char* base = reinterpret_cast<const char*>(uintptr_t(0x40000000));
    struct Case {
        std::vector<file_warm_range> in;
        size_t merged;
    };
    // In order: touching ranges given backwards join; mapped ranges join when the pointer
    // continues; a pointer one byte off keeps them apart; so does mapped against unmapped; so do
    // different files; empty ranges vanish.
    const Case cases[] = {
        {{{0, 100, 50, nullptr}, {0, 0, 100, nullptr}}, 1},
        {{{0, 0, 100, base}, {0, 100, 50, base + 100}}, 1},
        {{{0, 0, 100, base}, {0, 100, 50, base + 101}}, 2},
        {{{0, 0, 100, base}, {0, 0, 100, nullptr}}, 2},
        {{{0, 0, 100, nullptr}, {1, 100, 50, nullptr}}, 2},
        {{{0, 0, 0, nullptr}, {0, 5, 0, nullptr}}, 0},
    };
    for (const Case& c : cases) {
        const auto out = merge_file_warm_ranges(c.in);
        EXPECT_EQ(out.size(), c.merged);
    }
    const auto joined = merge_file_warm_ranges({{0, 100, 50, nullptr}, {0, 0, 100, nullptr}});
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].offset, 0u);
    EXPECT_EQ(joined[0].length, 150u);
}

// Each byte of the merged ranges is planned exactly once and in order, no piece spans
// two ranges, and the worker shares differ by at most one byte.
void expect_sound_plan(const std::vector<file_warm_range>& merged, const file_warm_plan& plan, int32_t threads,
                       uint64_t min_bytes) {
    // A failed ASSERT here leaves only this helper, so the caller's loop goes on to its next
    // iteration.
    uint64_t total = 0;
    for (const auto& r : merged) total += r.length;
    if (total == 0) {
        EXPECT_TRUE(plan.empty());
        return;
    }
    const uint64_t m = std::max<uint64_t>(min_bytes, 1);
    // Rounds up: 100 bytes with a minimum of 30 want 4 workers, which the thread count may then
    // cap. Fewer than one thread counts as one.
    const uint64_t want = (total + m - 1) / m;  // small totals only
    EXPECT_EQ(plan.size(), std::min<uint64_t>(want, uint64_t(std::max(threads, 1))));
    // The cursor: the index of the current merged range and how many of its bytes earlier pieces
    // have taken.
    size_t range = 0;
    uint64_t used = 0;
    uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
    for (const auto& worker : plan) {
        uint64_t share = 0;
        for (const auto& p : worker) {
            while (range < merged.size() && used == merged[range].length) {
                ++range;
                used = 0;
            }
            ASSERT_LT(range, merged.size());
            ASSERT_EQ(p.range, range);
            // A piece carries its offset in the file, not its offset within the range.
            ASSERT_EQ(p.offset, merged[range].offset + used);
            ASSERT_GT(p.length, 0u);
            ASSERT_LE(used + p.length, merged[range].length);
            used += p.length;
            share += p.length;
        }
        lo = std::min(lo, share);
        hi = std::max(hi, share);
    }
    // The last piece leaves the cursor on a used-up range, so it is stepped past before the end is
    // compared.
    while (range < merged.size() && used == merged[range].length) {
        ++range;
        used = 0;
    }
    EXPECT_EQ(range, merged.size());
    EXPECT_LE(hi - lo, 1u);
}

TEST(FileWarmPlan, RandomMergedListsArePlannedOnceInOrderAndEvenly) {
    std::mt19937 rng(11);
    for (int iter = 0; iter < 2000; ++iter) {
        const auto merged = merge_file_warm_ranges(random_ranges(rng));
        // Gives -1 to 8 threads; the minimum below can be 0. Both edges must act as 1.
        const int32_t threads = int32_t(rng() % 10) - 1;
        const uint64_t min_bytes = rng() % 40;
        SCOPED_TRACE(testing::Message() << "iteration " << iter << " threads " << threads << " min " << min_bytes);
        expect_sound_plan(merged, plan_file_warm(merged, threads, min_bytes), threads, min_bytes);
    }
}

std::vector<uint64_t> shares(const file_warm_plan& plan) {
    std::vector<uint64_t> out;
    for (const auto& w : plan) {
        uint64_t s = 0;
        for (const auto& p : w) s += p.length;
        out.push_back(s);
    }
    return out;
}

TEST(FileWarmPlan, Rows) {
    const uint64_t mib = 1 << 20;
    // 100 MiB at a minimum of 64 MiB rounds up to two workers, so the minimum sets the worker
    // count and a share may fall below it.
    EXPECT_EQ(shares(plan_file_warm({{0, 0, 100 * mib, nullptr}}, 8, 64 * mib)),
              (std::vector<uint64_t>{50 * mib, 50 * mib}));
    EXPECT_EQ(shares(plan_file_warm({{0, 0, 10, nullptr}}, 3, 1)), (std::vector<uint64_t>{3, 3, 4}));
    EXPECT_EQ(shares(plan_file_warm({{0, 0, 10, nullptr}}, 0, 1)), (std::vector<uint64_t>{10}));
    EXPECT_EQ(shares(plan_file_warm({{0, 0, 10, nullptr}}, -4, 0)), (std::vector<uint64_t>{10}));
    EXPECT_TRUE(plan_file_warm({}, 4, 1).empty());
}

TEST(FileWarmPlan, TotalsNearTheTopOfTheRangeStillCountWorkers) {
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    // Rounding up as (total + m - 1) / m would wrap here and give 0 workers, so the planner has to
    // count in another way.
    const auto plan = plan_file_warm({{0, 0, top, nullptr}}, 8, uint64_t(64) << 20);
    ASSERT_EQ(plan.size(), 8u);
    uint64_t sum = 0;
    for (uint64_t s : shares(plan)) sum += s;
    EXPECT_EQ(sum, top);
    EXPECT_EQ(plan_file_warm({{0, 0, top, nullptr}}, 8, top).size(), 1u);
}

}  // namespace
