// The parallel loop runs every index exactly once before it returns, also while other
// threads run loops of their own.
#include "platform/parallel_apply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// One counter per index; atomic because the loop body may run on several threads at once.
struct Counts {
    std::vector<std::atomic<int>> hits;
    explicit Counts(size_t n) : hits(n) {}
};

void hit(void* context, size_t i) { static_cast<Counts*>(context)->hits[i].fetch_add(1); }

// Requires exactly 1, so a skipped index and a repeated one both fail.
bool each_once(const Counts& c) {
    for (const auto& h : c.hits)
        if (h.load() != 1) return false;
    return true;
}

TEST(ParallelApplyTest, EveryIndexRunsOnce) {
    for (size_t n : {size_t(0), size_t(1), size_t(4), size_t(1000)}) {
        Counts c(n);
        vxg::platform::parallel_apply(n, &c, hit);
        EXPECT_TRUE(each_once(c)) << n;
    }
}

TEST(ParallelApplyTest, ConcurrentLoopsDoNotMix) {
    std::vector<std::thread> callers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // Sizes vary from 3 to 31 between threads and rounds, so an index taken for
                // another caller's loop would show as a miscount: t = 5, round = 30 gives 3 + 35 %
                // 29 = 9.
                Counts c(size_t(3 + (t + round) % 29));
                vxg::platform::parallel_apply(c.hits.size(), &c, hit);
                if (!each_once(c)) bad++;
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
