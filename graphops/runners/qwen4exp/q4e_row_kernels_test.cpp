#include "runners/qwen4exp/q4e_row_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "testing/cpu_graph.h"
#include "testing/model_weights.h"

namespace {

using namespace vxg::q4e;

struct RowsScope {
    explicit RowsScope(int rows) { q4e_independent_decode_rows(rows); }
    ~RowsScope() { q4e_independent_decode_rows(0); }
};

ggml_tensor* weight(vxg_test::CpuGraph& g, ggml_type type, int64_t k, int64_t n, int64_t e, unsigned seed) {
    return g.input(type, k, n, e, 1, vxg_test::seeded_values(size_t(k * n * e), seed));
}

TEST(Q4eRowKernels, ThreeIndependentRowsEqualThreeOneRowGraphs) {
    const int64_t rows = 3;
    for (const auto [type, k] : {std::pair{GGML_TYPE_F32, int64_t(7)}, std::pair{GGML_TYPE_F32, int64_t(8)},
                                 std::pair{GGML_TYPE_F16, int64_t(9)}}) {
        const auto x = vxg_test::seeded_values(size_t(k * rows), 5);
        std::vector<float> together;
        {
            RowsScope on(3);
            vxg_test::CpuGraph g;
            ggml_tensor* w = weight(g, type, k, 5, 1, 9);
            together = g.run(q4e_mul_mat(g.ctx(), w, g.input(GGML_TYPE_F32, k, rows, 1, 1, x)), 3);
        }
        for (int64_t r = 0; r < rows; ++r) {
            vxg_test::CpuGraph g;
            ggml_tensor* w = weight(g, type, k, 5, 1, 9);
            const std::vector<float> xr(x.begin() + r * k, x.begin() + (r + 1) * k);
            const auto one = g.run(q4e_mul_mat(g.ctx(), w, g.input(GGML_TYPE_F32, k, 1, 1, 1, xr)), 3);
            EXPECT_EQ(std::memcmp(one.data(), together.data() + r * 5, 5 * 4), 0) << type << " row " << r;
        }
    }
}

TEST(Q4eRowKernels, ExpertProductsAndSoftMaxPerRowEqualOneRowGraphs) {
    const int64_t k = 7, f = 3, E = 4, K = 2, rows = 3;
    const auto x = vxg_test::seeded_values(size_t(k * rows), 6), logits = vxg_test::seeded_values(size_t(E * rows), 8);
    std::vector<float> together, probs;
    {
        RowsScope on(3);
        vxg_test::CpuGraph g;
        ggml_tensor* w = weight(g, GGML_TYPE_F32, k, f, E, 10);
        ggml_tensor* l = g.input(GGML_TYPE_F32, E, rows, 1, 1, logits);
        ggml_tensor* ids = ggml_top_k(g.ctx(), l, K);
        ggml_tensor* y = q4e_mul_mat_id(g.ctx(), w, g.input(GGML_TYPE_F32, k, 1, rows, 1, x), ids);
        ASSERT_EQ(y->ne[2], rows);
        together = g.run(y, 3);
        vxg_test::CpuGraph s;
        probs = s.run(q4e_soft_max_rows(s.ctx(), s.input(GGML_TYPE_F32, E, rows, 1, 1, logits)), 3);
    }
    for (int64_t r = 0; r < rows; ++r) {
        vxg_test::CpuGraph g;
        ggml_tensor* w = weight(g, GGML_TYPE_F32, k, f, E, 10);
        const std::vector<float> lr(logits.begin() + r * E, logits.begin() + (r + 1) * E);
        ggml_tensor* ids = ggml_top_k(g.ctx(), g.input(GGML_TYPE_F32, E, 1, 1, 1, lr), K);
        const std::vector<float> xr(x.begin() + r * k, x.begin() + (r + 1) * k);
        const auto one = g.run(ggml_mul_mat_id(g.ctx(), w, g.input(GGML_TYPE_F32, k, 1, 1, 1, xr), ids), 3);
        EXPECT_EQ(std::memcmp(one.data(), together.data() + r * f * K, f * K * 4), 0) << r;
        vxg_test::CpuGraph s;
        const auto p = s.run(ggml_soft_max(s.ctx(), s.input(GGML_TYPE_F32, E, 1, 1, 1, lr)), 3);
        EXPECT_EQ(std::memcmp(p.data(), probs.data() + r * E, E * 4), 0) << r;
    }
}

}  // namespace
