/*
 * Checks how the pool picks a slot for a key, how a slot clears itself and how a plan is pointed
 * at host memory. The pool tests play the caller: claim() hands out a slot, and the test sets the
 * key fields and in_use as a finished build would. No graph is computed.
 */
#include "runners/tarn_sable/tarn_sable_decode_cache.h"

#include <gtest/gtest.h>

#include <memory>

namespace vxg_tarn_sable {
namespace {

TEST(TqsDecodeCachePool, ANinthKeyEvictsTheSmallestStampAndSparesTheJustReplayed) {
    auto pool = std::make_unique<TqsDecodeCachePool>();
    for (uint64_t k = 1; k <= 8; ++k) {
        TqsDecodeCache& s = pool->claim(k, 100, 1);
        s.model_key = k;
        s.cache_key = 100;
        s.shape.rows = 1;
        s.in_use = true;
    }
    // Keyed by rows too: the same model and caches with 4 rows is another key.
    EXPECT_EQ(pool->candidate(1, 100, 4), nullptr);
    // The lookup counts as a use and renews key 1's stamp, so the oldest stamp is now key 2's, in
    // slot 1.
    TqsDecodeCache* first = pool->candidate(1, 100, 1);
    ASSERT_EQ(first, &pool->slots[0]);
    TqsDecodeCache& victim = pool->claim(9, 100, 1);
    EXPECT_EQ(&victim, &pool->slots[1]);  // key 2 had the smallest stamp once key 1 was used
    EXPECT_FALSE(victim.in_use);
    EXPECT_TRUE(pool->slots[0].in_use);
    // A key's own slot is claimed again in place.
    EXPECT_EQ(&pool->claim(5, 100, 1), &pool->slots[4]);
}

TEST(TqsDecodeCachePool, ResetClearsEveryFieldAndKeepsTheStamp) {
    auto pool = std::make_unique<TqsDecodeCachePool>();
    TqsDecodeCache& s = pool->claim(1, 2, 3);
    const uint64_t stamp = pool->stamps[0];
    s.in_use = true;
    s.global_mask_host = {1, 2};
    s.global_mask_pos = 7;
    s.shape.capture_layers = {1};
    s.reset();
    EXPECT_FALSE(s.in_use);
    EXPECT_TRUE(s.global_mask_host.empty());
    EXPECT_EQ(s.global_mask_pos, -1);
    EXPECT_EQ(s.ring_mask_pos, -1);
    EXPECT_TRUE(s.shape == TqsShape{});
    EXPECT_EQ(pool->stamps[0], stamp);
}

TEST(TqsTpBindOutputs, RankZeroDownloadsTheOutputAndEachCaptureThatExists) {
    vxg::TpRankPlan plan;
    ggml_tensor out{}, cap{};
    float dst[4], caps[2 * 3 * 5];
    tqs_tp_bind_outputs(plan, &out, dst, 16, {nullptr, &cap}, caps, 5, 3);
    EXPECT_EQ(plan.output_tensor, &out);
    EXPECT_EQ(plan.output_bytes, 16u);
    ASSERT_EQ(plan.extra_downloads.size(), 1u);
    // A block is 5 * 3 = 15 floats. Capture 0 is null and gets no download, yet capture 1 keeps
    // its place at block 1.
    EXPECT_EQ(plan.extra_downloads[0].host, caps + 15);
    EXPECT_EQ(plan.extra_downloads[0].bytes, 15 * sizeof(float));
    // Binding the same plan again replaces the earlier downloads instead of adding to them.
    tqs_tp_bind_outputs(plan, &out, nullptr, 16, {}, nullptr, 5, 3);
    EXPECT_EQ(plan.output_tensor, nullptr);
    EXPECT_TRUE(plan.extra_downloads.empty());
}

}  // namespace
}  // namespace vxg_tarn_sable
