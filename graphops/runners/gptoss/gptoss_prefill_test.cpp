// Whole-model prefill of a tiny random model against the model computed in double.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "graphops.h"
#include "runners/gptoss/gptoss_kv_windows.h"
#include "runtime/core/runtime_state.h"
#include "testing/gptoss_model.h"
#include "testing/moe_reference.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::GptOssModel;
using vxg_test::GptOssSpec;
using vxg_test::moe_max_rel_diff;

// The model is tiny: a few CPU threads keep the spin barriers cheap on a loaded machine.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

std::string last() { return VXGgml_GetLastError(); }

// Fresh processes first: a child must fork before this process has a backend.
// Two loopback ranks, each with half of the heads and half of the experts, summed by
// the plan executor, against the one-rank prefill.
TEST(GptOssPrefillPlan, TwoExpertShardedRanksEqualOneRank) {
    const int status = vxg_test::run_in_child([] {
        if (VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 2) != 1) return 2;
        GptOssModel m(GptOssSpec{});
        const auto x = m.inputs(5, 21);
        std::vector<float> one, two, unused;
        if (m.prefill(m.records(0, 1), x, 0, 5, one) != 1) return 3;
        std::vector<void*> plans(2);
        for (int rank = 0; rank < 2; ++rank) {
            VXGgml_SetActiveDevice(rank);
            if (m.prefill_plan(m.records(rank, 2), x, 0, 5, rank == 0 ? two : unused, 2, &plans[size_t(rank)]) != 1)
                return 4;
        }
        VXGgml_SetActiveDevice(0);
        if (VXGgml_TensorParallelExecutePlans(plans.data(), 2) != 1) return 5;
        VXGgml_GptOssResetDecodeCache();
        // Ranks sum the heads and experts in another order, and a Q8_0 expert activation
        // may then round to its neighbour: 1/127 of its block's max on one element.
        return moe_max_rel_diff(two, vxg_test::widened(one)) < 2e-3 ? 0 : 6;
    });
    EXPECT_EQ(status, 0);
}

class GptOssPrefill : public vxg_test::BackendTest {};

TEST_F(GptOssPrefill, LogitsMatchTheModelInDouble) {
    struct Case {
        int kv_type, attn_type, expert_type, tokens;
        double tol;
    };
    // F32 throughout; then F16 caches and projections with Q8_0 experts, whose products
    // round the activations too.
    for (const Case c : {Case{0, 0, 0, 6, 1e-4}, Case{1, 1, 8, 6, 2e-2}, Case{0, 0, 0, 1, 1e-4}}) {
        GptOssSpec spec;
        spec.kv_type = c.kv_type;
        spec.attn_type = c.attn_type;
        spec.expert_type = c.expert_type;
        GptOssModel m(spec);
        const auto x = m.inputs(c.tokens, 3);
        const auto ref = vxg_test::gptoss_reference(m, x, c.tokens);
        std::vector<float> logits;
        ASSERT_EQ(m.prefill(m.records(), x, 0, c.tokens, logits), 1) << last();
        EXPECT_LT(moe_max_rel_diff(logits, ref.logits.back()), c.tol) << "kv " << c.kv_type << " tokens " << c.tokens;
        EXPECT_EQ(last(), "");
    }
}

TEST_F(GptOssPrefill, ChunksEqualOnePrefillAndKeepRowsOnTheDevice) {
    GptOssModel m(GptOssSpec{});
    const auto x = m.inputs(10, 5);
    std::vector<float> whole, chunked;
    ASSERT_EQ(m.prefill(m.records(0, 1), x, 0, 10, whole), 1) << last();

    GptOssModel m2(GptOssSpec{});
    auto& r = m2.records();
    ASSERT_EQ(m2.prefill(r, x, 0, 3, chunked), 1) << last();
    ASSERT_EQ(m2.prefill(r, x, 3, 4, chunked), 1) << last();
    ASSERT_EQ(m2.prefill(r, x, 7, 3, chunked), 1) << last();
    // Other row counts sum in another order, and a Q8_0 expert activation may then round
    // to its neighbour: 1/127 of its block's max on one element, ~1e-3 at the logits.
    EXPECT_LT(moe_max_rel_diff(chunked, vxg_test::widened(whole)), 2e-3);
    // The host caches were never written.
    for (uint8_t b : m2.cache(0, false)) ASSERT_EQ(b, 0);
    std::lock_guard<std::mutex> lock(vxg_gptoss::kv_mutex());
    EXPECT_EQ(vxg_gptoss::kv_find(r[1].k_cache)->valid_rows, 10);
}

TEST_F(GptOssPrefill, SyncedCacheRowsEqualTheReferenceRows) {
    for (int kv_type : {0, 1}) {
        GptOssSpec spec;
        spec.kv_type = kv_type;
        spec.expert_type = 0;
        GptOssModel m(spec);
        const auto x = m.inputs(5, 9);
        const auto ref = vxg_test::gptoss_reference(m, x, 5);
        auto& r = m.records();
        std::vector<float> logits;
        ASSERT_EQ(m.prefill(r, x, 0, 5, logits), 1) << last();
        for (int l = 0; l < spec.layers; ++l) {
            ASSERT_EQ(VXGgml_GptOssSyncKvCacheToHost(r[size_t(l)].k_cache, r[size_t(l)].v_cache, spec.cache_rows, 4), 1)
                << last();
            for (bool values : {false, true}) {
                const auto& host = m.cache(l, values);
                const auto& want = values ? ref.v[size_t(l)] : ref.k[size_t(l)];
                for (int h = 0; h < spec.kv_heads; ++h)
                    for (int p = 0; p < spec.cache_rows; ++p)
                        for (int d = 0; d < spec.head_dim; ++d) {
                            const size_t at = (size_t(h) * spec.cache_rows + p) * spec.head_dim + d;
                            const double got = kv_type == 0 ? reinterpret_cast<const float*>(host.data())[at]
                                                            : ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(
                                                                  host.data())[at]);
                            // Only the asked four rows come back.
                            const double expect = p < 4 ? want[size_t(p)][size_t(h * spec.head_dim + d)] : 0.0;
                            // F32 rows up to ~5.5 after sums of 64: ~1e-6. F16 rows round by
                            // up to half their step, 2^-9 at that size: allow the whole step.
                            ASSERT_NEAR(got, expect, kv_type == 0 ? 1e-4 : 4e-3)
                                << "layer " << l << " values " << values << " head " << h << " row " << p;
                        }
            }
        }
    }
}

TEST_F(GptOssPrefill, HostExpertLayerEqualsTheDeviceLayer) {
    GptOssModel m(GptOssSpec{});
    const auto x = m.inputs(4, 11);
    std::vector<float> device, host;
    ASSERT_EQ(m.prefill(m.records(0, 1), x, 0, 4, device), 1) << last();
    GptOssModel m2(GptOssSpec{});
    auto& r = m2.records();
    r[1].host_moe = 1;
    ASSERT_EQ(m2.prefill(r, x, 0, 4, host), 1) << last();
    // The same Q8_0 expert products on another pool: sums in another order.
    EXPECT_LT(moe_max_rel_diff(host, vxg_test::widened(device)), 1e-4);
}

TEST_F(GptOssPrefill, RefusesBeforeTouchingAWindow) {
    GptOssModel m(GptOssSpec{});
    const auto x = m.inputs(4, 1);
    std::vector<float> logits(40);
    struct Case {
        const char* what;
        void (*edit)(std::vector<VXGgmlGptOssLayerDesc>&);
        int start, n;
        const char* message;
    };
    const Case cases[] = {
        {"size", [](auto& r) { r[0].size = 500; }, 0, 4,
         "GPT-OSS model prefill: descriptor size mismatch (C#/native struct layout drift)."},
        {"kv type 2", [](auto& r) { r[0].kv_type = 2; }, 0, 4, "GPT-OSS model prefill: only F32/F16 KV caches are supported."},
        {"mixed kv types", [](auto& r) { r[1].kv_type = 1; }, 0, 4,
         "GPT-OSS model prefill: all layers must share one KV cache type."},
        {"wq width", [](auto& r) { r[1].wq_ne0 = 32; }, 0, 4, "GPT-OSS model prefill: invalid layer geometry."},
        {"top-k above experts", [](auto& r) { r[0].n_experts_used = 5; }, 0, 4,
         "GPT-OSS model prefill: invalid layer geometry."},
        {"expert bytes", [](auto& r) { r[1].gate_bytes -= 34; }, 0, 4,
         "GPT-OSS model prefill: weight byte counts do not match their shapes."},
        // A type that is no weight has no size: the caller's -1 matches nothing.
        {"up type -1, bytes -1",
         [](auto& r) {
             r[1].up_type = -1;
             r[1].up_bytes = -1;
         },
         0, 4, "GPT-OSS model prefill: weight byte counts do not match their shapes."},
        // The fused width (heads + 2 kv heads) x head_dim passes int64.
        {"heads and head_dim near the int32 top",
         [](auto& r) { r[0].n_heads = r[0].n_kv_heads = r[0].head_dim = 2030000000; }, 0, 4,
         "GPT-OSS model prefill: invalid layer geometry."},
        {"past the cache", [](auto&) {}, 62, 4, "GPT-OSS model prefill: failed to acquire a device KV window."},
        {"negative start", [](auto&) {}, -1, 4, "GPT-OSS model prefill: invalid arguments."},
        {"no tokens", [](auto&) {}, 0, 0, "GPT-OSS model prefill: invalid arguments."},
    };
    const std::vector<float> big(size_t(80) * 64, 0.5f);
    const std::vector<float> head(size_t(40) * 64, 0.1f);
    for (const Case& c : cases) {
        auto r = m.records();
        c.edit(r);
        EXPECT_EQ(VXGgml_GptOssModelPrefill(r.data(), 2, big.data(), 64, c.n, c.start, logits.data(), 40, head.data(),
                                            0, 64, 40, int64_t(head.size() * 4), big.data()),
                  0)
            << c.what;
        EXPECT_EQ(last(), c.message) << c.what;
        std::lock_guard<std::mutex> lock(vxg_gptoss::kv_mutex());
        EXPECT_EQ(vxg_gptoss::kv_find(r[0].k_cache), nullptr) << c.what;
    }
    EXPECT_EQ(VXGgml_GptOssModelPrefill(m.records().data(), 2, x.data(), 64, 4, 0, nullptr, 40, nullptr, 0, 64, 40, 0,
                                        nullptr),
              0);
    EXPECT_EQ(last(), "GPT-OSS model prefill: the folded LM head is required.");
}

TEST_F(GptOssPrefill, PlanModeRefusals) {
    GptOssSpec spec;
    spec.experts = 6;
    GptOssModel m(spec);
    const auto x = m.inputs(2, 1);
    std::vector<float> logits;
    void* plan = reinterpret_cast<void*>(1);
    EXPECT_EQ(m.prefill_plan(m.records(), x, 0, 2, logits, 4, &plan), 0);
    EXPECT_EQ(last(), "GPT-OSS model prefill: expert count is not shardable across the tensor-parallel ranks.");
    EXPECT_EQ(plan, nullptr);
    EXPECT_EQ(m.prefill_plan(m.records(), x, 0, 2, logits, 0, &plan), 0);
    EXPECT_EQ(last(), "GPT-OSS model prefill: invalid tensor-parallel rank/degree.");
    auto r = m.records();
    r[1].host_moe = 1;
    EXPECT_EQ(m.prefill_plan(r, x, 0, 2, logits, 2, &plan), 0);
    EXPECT_EQ(last(), "GPT-OSS model prefill: MoE CPU offload is not supported under fused tensor parallelism.");
}

}  // namespace
