#include "runners/qwen4exp/q4e_prefill_reduce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "testing/cpu_graph.h"
#include "testing/model_weights.h"

namespace {

using vxg::q4e::vxg_q4e_prefill_expert_reduce;

// The plain combination: each expert slice times its weight, added in order.
ggml_tensor* plain_combine(ggml_context* ctx, ggml_tensor* experts, ggml_tensor* weights) {
    ggml_tensor* sum = nullptr;
    for (int64_t k = 0; k < experts->ne[1]; ++k) {
        ggml_tensor* e = ggml_view_2d(ctx, experts, experts->ne[0], experts->ne[2], experts->nb[2], k * experts->nb[1]);
        ggml_tensor* w = ggml_view_2d(ctx, weights, 1, weights->ne[2], weights->nb[2], k * weights->nb[1]);
        ggml_tensor* term = ggml_mul(ctx, e, w);
        sum = sum ? ggml_add(ctx, sum, term) : term;
    }
    return sum;
}

TEST(Q4ePrefillReduce, MatchesDoubleReferenceAndPlainGraphWithFixedOrderAcrossThreads) {
    const int64_t W = 7, K = 3, T = 11;
    // Experts arrive as [W, T, K] and are read through a permuted (strided) view.
    const auto ex = vxg_test::seeded_values(W * K * T, 1), wt = vxg_test::seeded_values(K * T, 2);
    vxg_test::CpuGraph g;
    ggml_tensor* raw = g.input(GGML_TYPE_F32, W, T, K, 1, ex);
    ggml_tensor* experts = ggml_permute(g.ctx(), raw, 0, 2, 1, 3);
    ggml_tensor* weights = g.input(GGML_TYPE_F32, 1, K, T, 1, wt);
    ggml_tensor* fused = vxg_q4e_prefill_expert_reduce(g.ctx(), experts, weights);
    ASSERT_NE(fused, nullptr);
    ASSERT_EQ(fused->ne[0], W);
    ASSERT_EQ(fused->ne[1], T);
    const std::vector<float> one = g.run(fused, 1);
    for (int threads = 2; threads <= 4; ++threads) {
        const std::vector<float> again = g.rerun(fused, threads);
        // Each element is summed by one thread in expert order, whatever the split.
        EXPECT_EQ(std::memcmp(one.data(), again.data(), one.size() * 4), 0) << threads;
    }
    for (int64_t t = 0; t < T; ++t)
        for (int64_t i = 0; i < W; ++i) {
            double ref = 0;
            for (int64_t k = 0; k < K; ++k) ref += double(ex[(k * T + t) * W + i]) * wt[t * K + k];
            EXPECT_NEAR(one[t * W + i], ref, 1e-5) << i << "," << t;  // F32, 3 products below 1
        }

    vxg_test::CpuGraph p;
    ggml_tensor* praw = p.input(GGML_TYPE_F32, W, T, K, 1, ex);
    ggml_tensor* pw = p.input(GGML_TYPE_F32, 1, K, T, 1, wt);
    const std::vector<float> plain = p.run(ggml_cont(p.ctx(), plain_combine(p.ctx(), ggml_permute(p.ctx(), praw, 0, 2, 1, 3), pw)));
    ASSERT_EQ(plain.size(), one.size());
    // The same products added in the same order; a fused multiply-add may save a rounding
    // of each: ~6e-8 of terms below 1, three of them.
    for (size_t e = 0; e < one.size(); ++e) EXPECT_NEAR(one[e], plain[e], 4e-7f * (1 + std::fabs(plain[e]))) << e;
}

TEST(Q4ePrefillReduce, DeclinesShapesOutsideItsRange) {
    vxg_test::CpuGraph g;
    struct Case { int64_t W, K, T; ggml_type type; };
    for (const Case c : {Case{4, 1, 9, GGML_TYPE_F32}, Case{4, 2, 8, GGML_TYPE_F32}, Case{4, 65, 9, GGML_TYPE_F32},
                         Case{4, 2, 65536, GGML_TYPE_F32}, Case{4, 2, 9, GGML_TYPE_F16}}) {
        ggml_tensor* e = ggml_new_tensor_3d(g.ctx(), c.type, c.W, c.K, c.T);
        ggml_tensor* w = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 1, c.K, c.T);
        EXPECT_EQ(vxg_q4e_prefill_expert_reduce(g.ctx(), e, w), nullptr) << c.K << " " << c.T;
    }
    ggml_tensor* e = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 4, 2, 9);
    EXPECT_EQ(vxg_q4e_prefill_expert_reduce(g.ctx(), e, ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 1, 3, 9)), nullptr);
    EXPECT_NE(vxg_q4e_prefill_expert_reduce(g.ctx(), e, ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 1, 2, 9)), nullptr);
}

}  // namespace
