// Plan mode of the fused blocks over two loopback ranks: each rank holds a share of the
// summed features, the executor adds the shares, and every rank's view ends where the
// one-rank call puts it. Loopback set-up changes process state, hence a binary of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graphops.h"
#include "runtime/fused/fused_tp_pending.h"
#include "runtime/core/runtime_state.h"
#include "testing/fused_block_fixtures.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg_test;

std::string last() { return VXGgml_GetLastError(); }

constexpr int kRows = 3;
constexpr int kIn = 128;
constexpr int kHidden = 64;
constexpr int kHalf = 64;
constexpr float kEps = 1e-5f;

class FusedBlockPlans : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        testing::internal::CaptureStderr();
        ASSERT_EQ(VXGgml_TensorParallelInitLoopback(backend_type(), 2), 1) << last();
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        VXGgml_ReleaseFusedMatmulAddTpGraphs();
        VXGgml_ReleaseFusedFfnTpGraphs();
        VXGgml_TensorParallelSetGlobalGeometry(0, 0);
        VXGgml_SetActiveDevice(0);
    }

    // The shares split at Q8_0 block edges (32), so each rank quantizes the same activation
    // blocks as the one-rank call; only the float order of the block sums changes, and the
    // host adds the two halves: a few ulps of sums of a few units, bounded at ~100.
    static void expect_close(const PaddedView& got, const PaddedView& want, const char* what) {
        for (size_t i = 0; i < got.buf.size(); ++i)
            ASSERT_NEAR(got.buf[i], want.buf[i], 1e-5f * (1.0f + std::fabs(want.buf[i]))) << what << " at " << i;
    }
};

// Residual += W . input with input features split between the ranks.
TEST_F(FusedBlockPlans, MatmulAddSplitOverInputFeaturesEqualsOneRank) {
    const CallerWeight w = seeded_weight(GGML_TYPE_Q8_0, kIn, kHidden, 1);
    const CallerWeight parts[2] = {w.columns(0, kIn / 2), w.columns(kIn / 2, kIn / 2)};
    const PaddedView input(kRows, kIn, 2, 2), residual(kRows, kHidden, 3, 3);

    PaddedView direct = residual;
    ASSERT_EQ(VXGgml_FusedMatMulQuantAddF32(&direct.desc, &input.desc, w.data(), w.type, kIn, kHidden, w.size(), 1,
                                            nullptr),
              1)
        << last();

    std::vector<PaddedView> outs(2, residual);
    void* plans[2] = {nullptr, nullptr};
    for (int r = 0; r < 2; ++r) {
        ASSERT_EQ(VXGgml_SetActiveDevice(r), 1);
        const VXGgmlTensorView2DDesc share = input.columns(r * kIn / 2, kIn / 2);
        ASSERT_EQ(VXGgml_FusedMatMulQuantAddF32(&outs[r].desc, &share, parts[r].data(), w.type, kIn / 2, kHidden,
                                                parts[r].size(), 2, &plans[r]),
                  1)
            << last();
        ASSERT_EQ(plans[r], &vxg::g_mmadd_tp[r].plan);
    }
    EXPECT_EQ(outs[0].buf, residual.buf);  // nothing computed before the executor runs
    ASSERT_EQ(VXGgml_TensorParallelExecutePlans(plans, 2), 1) << last();
    for (int r = 0; r < 2; ++r) {
        expect_close(outs[r], direct, "matmul_add");
        EXPECT_TRUE(outs[r].guards_intact());
    }
}

// The FFN's hidden features split: each rank holds half of gate, of up and of down's columns.
TEST_F(FusedBlockPlans, FfnSplitOverHiddenFeaturesEqualsOneRank) {
    const CallerWeight gate = seeded_weight(GGML_TYPE_Q8_0, kHidden, kHalf, 4);
    const CallerWeight up = seeded_weight(GGML_TYPE_Q8_0, kHidden, kHalf, 5);
    const CallerWeight down = seeded_weight(GGML_TYPE_Q8_0, kHalf, kHidden, 6);
    const CallerWeight gate_up = gate.stacked(up);
    const std::vector<float> norm = seeded_values(kHidden, 7, 0.5f, 1.5f);
    const PaddedView input(kRows, kHidden, 1, 8), residual(kRows, kHidden, 2, 9);
    const int h = kHalf / 2;

    PaddedView direct = residual;
    ASSERT_EQ(VXGgml_FusedFFNSwiGLUQuantF32(&direct.desc, &input.desc, norm.data(), kHidden, gate_up.data(),
                                            gate_up.type, kHidden, 2 * kHalf, kEps, gate_up.size(), down.data(),
                                            down.type, kHalf, kHidden, down.size(), kHalf, 1, nullptr),
              1)
        << last();

    std::vector<PaddedView> outs(2, residual);
    std::vector<CallerWeight> gu_parts, down_parts;
    void* plans[2] = {nullptr, nullptr};
    for (int r = 0; r < 2; ++r) {
        gu_parts.push_back(gate.rows(r * h, h).stacked(up.rows(r * h, h)));
        down_parts.push_back(down.columns(r * h, h));
    }
    for (int r = 0; r < 2; ++r) {
        ASSERT_EQ(VXGgml_SetActiveDevice(r), 1);
        const CallerWeight& gu = gu_parts[size_t(r)];
        const CallerWeight& dn = down_parts[size_t(r)];
        ASSERT_EQ(VXGgml_FusedFFNSwiGLUQuantF32(&outs[r].desc, &input.desc, norm.data(), kHidden, gu.data(), gu.type,
                                                kHidden, 2 * h, kEps, gu.size(), dn.data(), dn.type, h, kHidden,
                                                dn.size(), h, 2, &plans[r]),
                  1)
            << last();
    }
    ASSERT_EQ(VXGgml_TensorParallelExecutePlans(plans, 2), 1) << last();
    for (int r = 0; r < 2; ++r) {
        expect_close(outs[r], direct, "ffn");
        EXPECT_TRUE(outs[r].guards_intact());
    }
}

TEST_F(FusedBlockPlans, RecordsLifeCycle) {
    const CallerWeight w = seeded_weight(GGML_TYPE_Q8_0, kIn, kHidden, 10);
    const PaddedView input(kRows, kIn, 0, 11);
    PaddedView residual(kRows, kHidden, 0, 12);
    auto call = [&](int degree, void** plan) {
        return VXGgml_FusedMatMulQuantAddF32(&residual.desc, &input.desc, w.data(), w.type, kIn, kHidden, w.size(),
                                             degree, plan);
    };
    void* plan = nullptr;
    ASSERT_EQ(VXGgml_SetActiveDevice(1), 1);
    ASSERT_EQ(call(2, &plan), 1) << last();
    ASSERT_NE(vxg::g_mmadd_tp[1].plan.graph, nullptr);

    // An invalid view after a pending plan: refused, plan output null, the old graph gone.
    VXGgmlTensorView2DDesc bad = input.desc;
    bad.raw_bytes = 4;
    plan = &plan;
    EXPECT_EQ(VXGgml_FusedMatMulQuantAddF32(&residual.desc, &bad, w.data(), w.type, kIn, kHidden, w.size(), 2, &plan),
              0);
    EXPECT_EQ(plan, nullptr);
    EXPECT_FALSE(vxg::g_mmadd_tp[1].holds_graph());

    // Degree 1 with a global degree of 2 is plan mode; degree 4 without a plan output computes.
    VXGgml_TensorParallelSetGlobalGeometry(2, 0);
    const std::vector<float> before = residual.buf;
    ASSERT_EQ(call(1, &plan), 1) << last();
    EXPECT_EQ(plan, &vxg::g_mmadd_tp[1].plan);
    EXPECT_EQ(residual.buf, before);
    ASSERT_EQ(call(4, nullptr), 1) << last();
    EXPECT_NE(residual.buf, before);
    VXGgml_TensorParallelSetGlobalGeometry(0, 0);

    ASSERT_EQ(VXGgml_SetActiveDevice(0), 1);
    ASSERT_EQ(call(2, &plan), 1) << last();
    EXPECT_TRUE(vxg::g_mmadd_tp[0].holds_graph());
    EXPECT_TRUE(vxg::g_mmadd_tp[1].holds_graph());
    VXGgml_ReleaseFusedFfnTpGraphs();  // the other table: nothing of these changes
    EXPECT_TRUE(vxg::g_mmadd_tp[0].holds_graph());
    ASSERT_EQ(VXGgml_SetActiveDevice(1), 1);
    VXGgml_ReleaseFusedMatmulAddTpGraphs();
    EXPECT_FALSE(vxg::g_mmadd_tp[0].holds_graph());
    EXPECT_FALSE(vxg::g_mmadd_tp[1].holds_graph());
    EXPECT_EQ(VXGgml_GetActiveDevice(), 1);
}

}  // namespace
