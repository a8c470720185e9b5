// The Qwen 3.5 attention layer as plans over two loopback ranks, each holding half of the
// heads, against the one-rank call. Loopback set-up changes process state, hence a
// binary of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "graphops.h"
#include "graphops/layer_attention.h"
#include "runners/qwen35/qwen35_attention_tp_pending.h"
#include "runtime/memory/cache_sync.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg_test;

std::string last() { return VXGgml_GetLastError(); }

constexpr int kH = 32, kHeads = 4, kKvHeads = 2, kHd = 16, kRows = 20, kRopeDims = 8;

// The layer's weights and caches for heads [first, first + heads) of the whole layer.
struct Qwen35Shard {
    int heads, kv_heads;
    std::vector<float> norm, qn, kn, wqkv, wo, kc, vc;
    int64_t cols() const { return int64_t(2 * heads + 2 * kv_heads) * kHd; }

    Qwen35Shard(const Qwen35Shard& whole, int rank, int ranks)
        : heads(whole.heads / ranks), kv_heads(whole.kv_heads / ranks), norm(whole.norm), qn(whole.qn),
          kn(whole.kn) {
        // Output rows of wqkv: query and gate per head, then key heads, then value heads.
        auto rows = [&](int64_t first, int64_t n) {
            wqkv.insert(wqkv.end(), whole.wqkv.begin() + first * kH, whole.wqkv.begin() + (first + n) * kH);
        };
        rows(int64_t(rank * heads) * 2 * kHd, int64_t(heads) * 2 * kHd);
        rows(int64_t(2 * whole.heads + rank * kv_heads) * kHd, int64_t(kv_heads) * kHd);
        rows(int64_t(2 * whole.heads + whole.kv_heads + rank * kv_heads) * kHd, int64_t(kv_heads) * kHd);
        const int64_t in = int64_t(whole.heads) * kHd, share = int64_t(heads) * kHd;
        for (int o = 0; o < kH; ++o) {
            const auto row = whole.wo.begin() + o * in + rank * share;
            wo.insert(wo.end(), row, row + share);
        }
        const size_t block = size_t(kv_heads) * kRows * kHd;
        kc.assign(whole.kc.begin() + rank * block, whole.kc.begin() + (rank + 1) * block);
        vc.assign(whole.vc.begin() + rank * block, whole.vc.begin() + (rank + 1) * block);
    }
    Qwen35Shard()
        : heads(kHeads), kv_heads(kKvHeads), norm(seeded_values(kH, 11, 0.5f, 1.5f)),
          qn(seeded_values(kHd, 12, 0.5f, 1.5f)), kn(seeded_values(kHd, 13, 0.5f, 1.5f)),
          wqkv(seeded_values(size_t(kH) * size_t(cols()), 14, -0.3f, 0.3f)),
          wo(seeded_values(size_t(kHeads) * kHd * kH, 15, -0.3f, 0.3f)),
          kc(seeded_values(size_t(kKvHeads) * kRows * kHd, 16)), vc(seeded_values(size_t(kKvHeads) * kRows * kHd, 17)) {}
    ~Qwen35Shard() {
        for (std::vector<float>* b : {&norm, &qn, &kn, &wqkv, &wo, &kc, &vc}) VXGgml_InvalidateHostBuffer(b->data());
    }

    // wide_counts: the weights' byte counts at their largest, past their tensors.
    int run(std::vector<float>& hidden, int n_tokens, int start, int degree, void** plan, bool wide_counts = false) {
        return VXGgml_Qwen35AttentionLayerPrefill(
            hidden.data(), kH, n_tokens, norm.data(), wqkv.data(), 0, kH, cols(), 10000.0f, 1.0f, 1e-6f,
            wide_counts ? INT64_MAX : int64_t(wqkv.size() * 4), qn.data(), kn.data(), wo.data(), 0,
            int64_t(heads) * kHd, kH, wide_counts ? INT64_MAX : int64_t(wo.size() * 4), kc.data(), vc.data(), heads,
            kv_heads, kHd, kRows, start, kRopeDims, 2, 0, degree, plan);
    }
    void sync() {
        vxg::sync_cached_buffer_to_host(kc.data(), kc.size() * 4);
        vxg::sync_cached_buffer_to_host(vc.data(), vc.size() * 4);
    }
};

double max_diff(const std::vector<float>& a, const float* b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, double(std::fabs(a[i] - b[i])));
    return m;
}

class Qwen35AttentionPlans : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        testing::internal::CaptureStderr();
        ASSERT_EQ(VXGgml_TensorParallelInitLoopback(backend_type(), 2), 1) << last();
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        VXGgml_Qwen35ReleaseAttentionTpGraphs();
        VXGgml_SetActiveDevice(0);
    }
};

// Heads split between the ranks; the executor sums the output projections. Past rows
// come from the host caches, the span's rows land in each rank's share of them.
TEST_F(Qwen35AttentionPlans, HeadShardedPlanEqualsOneRank) {
    for (int n_tokens : {3, 17}) {
        const int start = n_tokens > kRows ? 0 : 2;
        if (start + n_tokens > kRows) continue;
        Qwen35Shard whole;
        Qwen35Shard shards[2] = {Qwen35Shard(whole, 0, 2), Qwen35Shard(whole, 1, 2)};
        const std::vector<float> x = seeded_values(size_t(kH) * n_tokens, 21);
        std::vector<float> direct = x;
        ASSERT_EQ(VXGgml_SetActiveDevice(0), 1);
        ASSERT_EQ(whole.run(direct, n_tokens, start, 1, nullptr), 1) << last();

        std::vector<std::vector<float>> outs(2, x);
        void* plans[2] = {nullptr, nullptr};
        for (int r = 0; r < 2; ++r) {
            ASSERT_EQ(VXGgml_SetActiveDevice(r), 1);
            ASSERT_EQ(shards[r].run(outs[r], n_tokens, start, 2, &plans[r]), 1) << last();
            ASSERT_EQ(plans[r], &vxg::g_q35_attn_tp[r].plan);
        }
        EXPECT_EQ(outs[1], x);  // nothing computed before the executor runs
        ASSERT_EQ(VXGgml_TensorParallelExecutePlans(plans, 2), 1) << last();
        const size_t block = size_t(kRows) * kHd;
        for (int r = 0; r < 2; ++r) {
            // Two partial output products of 32 summed against one of 64; outputs ~1: ~1e-6.
            EXPECT_LT(max_diff(outs[r], direct.data()), 1e-4) << "rank " << r;
            ASSERT_EQ(VXGgml_SetActiveDevice(r), 1);
            shards[r].sync();
            // The same rows of one F32 projection of 32, normalised: a few roundings of ~2.
            EXPECT_LT(max_diff(shards[r].kc, whole.kc.data() + r * block), 1e-5) << "rank " << r;
            EXPECT_LT(max_diff(shards[r].vc, whole.vc.data() + r * block), 1e-5) << "rank " << r;
        }
        VXGgml_Qwen35ReleaseAttentionTpGraphs();
    }
}

// Degree 1 with a plan pointer computes and leaves the pointer as it was.
TEST_F(Qwen35AttentionPlans, DegreeOneComputesAndLeavesThePlanPointer) {
    Qwen35Shard a, b;
    std::vector<float> h1 = seeded_values(size_t(kH) * 2, 31), h2 = h1;
    void* plan = &plan;
    ASSERT_EQ(a.run(h1, 2, 0, 1, &plan), 1) << last();
    ASSERT_EQ(b.run(h2, 2, 0, 1, nullptr), 1) << last();
    EXPECT_EQ(plan, &plan);
    EXPECT_EQ(h1, h2);  // the same graph, the same rows
    // Counts past the weights bind only the weights: the same graph again.
    Qwen35Shard c;
    std::vector<float> h3 = seeded_values(size_t(kH) * 2, 31);
    ASSERT_EQ(c.run(h3, 2, 0, 1, nullptr, true), 1) << last();
    EXPECT_EQ(h3, h2);
}

}  // namespace
