// The byte budget of the kept verification graphs: how its variable parses, and which
// entries an eviction resets (fabricated entries of known sizes and stamps).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runners/qwen35/qwen35_verify_budget.h"
#include "runners/qwen35/qwen35_verify_records.h"

namespace {

// One mebibyte, the unit in which the cases below state entry sizes and budgets.
constexpr uint64_t kMiB = 1048576;

// Unset, empty, non-numeric and negative values give the default of 1536 MiB. Leading digits count
// even with text behind them, so "512MB" gives 512 MiB, and a number too large for 64 bits
// saturates at UINT64_MAX.
TEST(Qwen35VerifyBudget, ParsesItsVariable) {
    struct Case {
        const char* value;
        uint64_t bytes;
    };
    for (const Case& c : std::vector<Case>{{nullptr, 1536 * kMiB},
                                           {"", 1536 * kMiB},
                                           {"abc", 1536 * kMiB},
                                           {"-5", 1536 * kMiB},
                                           {"512MB", 512 * kMiB},
                                           {"+64", 64 * kMiB},
                                           {"0", 0},
                                           {"99999999999999999999", UINT64_MAX}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(vxg_q35::parse_q35_verify_budget(c.value), c.bytes);
    }
}

class Qwen35VerifyEviction : public ::testing::Test {
protected:
    // The cache is global to the process, so entries and owners left by one test would count in
    // the next one's total or pin its entries.
    void TearDown() override {
        for (auto& e : vxg_q35::g_q35vc->entries) vxg_q35::reset_q35v_cache_entry(e);
        vxg_q35::g_q35vc->owners.clear();
    }
    // Entries 0 .. n-1 in use, 60 MiB each, stamps 1, 2, 3, ...
    void fabricate(int n) {
        for (int i = 0; i < n; ++i) {
            auto& e = vxg_q35::g_q35vc->entries[size_t(i)];
            e.in_use = true;
            e.owner = 100 + uint64_t(i);
            e.bytes = 60 * kMiB;
            e.stamp = uint64_t(i) + 1;
        }
    }
    std::vector<int> in_use() const {
        std::vector<int> out;
        for (int i = 0; i < vxg_q35::kQ35VerifyEntries; ++i)
            if (vxg_q35::g_q35vc->entries[size_t(i)].in_use) out.push_back(i);
        return out;
    }
};

// 180 MiB against 100: resetting entry 0 leaves 120, still too much, and resetting entry 1 leaves
// 60, which fits.
TEST_F(Qwen35VerifyEviction, ResetsTheLeastRecentlyUsedUntilTheTotalFits) {
    fabricate(3);
    vxg_q35::q35_verify_cache_evict_to_budget(&vxg_q35::g_q35vc->entries[2], 100 * kMiB);
    EXPECT_EQ(in_use(), std::vector<int>{2});
}

// The lone entry exceeds the budget by itself (60 against 50 MiB) and stays, so the total may end
// above the budget.
TEST_F(Qwen35VerifyEviction, NeverResetsTheEntryJustStored) {
    fabricate(1);
    vxg_q35::q35_verify_cache_evict_to_budget(&vxg_q35::g_q35vc->entries[0], 50 * kMiB);
    EXPECT_EQ(in_use(), std::vector<int>{0});
}

// Owner 100 is the one fabricate gives entry 0. With entries 0 and 2 spared, entry 1 is the one
// left to reset, and eviction stops at 120 MiB although the budget is 100.
TEST_F(Qwen35VerifyEviction, SparesUncommittedSnapshots) {
    fabricate(3);
    vxg_q35::get_q35v_owner(100).snapshot = &vxg_q35::g_q35vc->entries[0];
    vxg_q35::q35_verify_cache_evict_to_budget(&vxg_q35::g_q35vc->entries[2], 100 * kMiB);
    EXPECT_EQ(in_use(), (std::vector<int>{0, 2}));
}

TEST_F(Qwen35VerifyEviction, ZeroTurnsEvictionOff) {
    fabricate(3);
    vxg_q35::q35_verify_cache_evict_to_budget(&vxg_q35::g_q35vc->entries[2], 0);
    EXPECT_EQ(in_use(), (std::vector<int>{0, 1, 2}));
}

// With equal stamps the lowest index goes first: entry 0 is reset, and the remaining 120 MiB
// equals the budget, which counts as fitting.
TEST_F(Qwen35VerifyEviction, EqualStampsGoByIndex) {
    fabricate(3);
    for (auto& e : vxg_q35::g_q35vc->entries) e.stamp = 7;
    vxg_q35::q35_verify_cache_evict_to_budget(&vxg_q35::g_q35vc->entries[2], 120 * kMiB);
    EXPECT_EQ(in_use(), (std::vector<int>{1, 2}));
}

}  // namespace
