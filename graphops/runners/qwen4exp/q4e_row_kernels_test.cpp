/*
 * Compares products and soft-max built with independent rows against separate one-row graphs, bit
 * for bit, and checks which stored rows a tensor-parallel projection reads. Both sides draw
 * weights and inputs from the same seeds, so a difference can come only from how the graph is
 * built. The switches under test are thread-local and must be off again before the one-row graphs
 * are built.
 */
#include "runners/qwen4exp/q4e_row_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "testing/cpu_graph.h"
#include "testing/model_weights.h"

namespace {

using namespace vxg::q4e;

// Ends the mode in the destructor, so that it is also switched off when a failed ASSERT leaves the
// test early.
struct RowsScope {
    explicit RowsScope(int rows) { q4e_independent_decode_rows(rows); }
    ~RowsScope() { q4e_independent_decode_rows(0); }
};

// The same seed gives the same values, which lets each graph hold its own copy of one weight.
ggml_tensor* weight(vxg_test::CpuGraph& g, ggml_type type, int64_t k, int64_t n, int64_t e, unsigned seed) {
    return g.input(type, k, n, e, 1, vxg_test::seeded_values(size_t(k * n * e), seed));
}

TEST(Q4eRowKernels, ThreeIndependentRowsEqualThreeOneRowGraphs) {
    const int64_t rows = 3;
    // F32 of width 8 takes the batched path; the odd widths 7 and 9 take the loop with one product
    // per row.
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
            // The scope has ended, so this call falls through to a plain ggml_mul_mat.
            const auto one = g.run(q4e_mul_mat(g.ctx(), w, g.input(GGML_TYPE_F32, k, 1, 1, 1, xr)), 3);
            // Each row is its own one-row product: the same kernel, the same sums.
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
        // The expert choice is computed inside the graph, one column of K ids per row, which gives
        // ids the row count the wrapper looks for.
        ggml_tensor* ids = ggml_top_k(g.ctx(), l, K);
        ggml_tensor* y = q4e_mul_mat_id(g.ctx(), w, g.input(GGML_TYPE_F32, k, 1, rows, 1, x), ids);
        // The per-row results must be joined along dimension 2; joining along dimension 1 would
        // give one row of 6 expert outputs.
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
        // Each row holds f * K = 6 floats, so row 2 starts at float 12.
        EXPECT_EQ(std::memcmp(one.data(), together.data() + r * f * K, f * K * 4), 0) << r;
        vxg_test::CpuGraph s;
        const auto p = s.run(ggml_soft_max(s.ctx(), s.input(GGML_TYPE_F32, E, 1, 1, 1, lr)), 3);
        EXPECT_EQ(std::memcmp(p.data(), probs.data() + r * E, E * 4), 0) << r;
    }
}

TEST(Q4eRowKernels, TensorParallelProjectionReadsTheRanksLogicalRows) {
    std::vector<ggml_tensor*> partials;
    // The projection only tests this pointer for null, so an empty vector is enough to switch it
    // on.
    g_q4e_tp_partials = &partials;
    const int64_t k = 4;
    const auto x = vxg_test::seeded_values(size_t(k), 3);
    // Stored from logical row 128: rows 130 .. 193 are stored rows 2 .. 65.
    const auto stored = vxg_test::seeded_values(size_t(k * 200), 4);
    vxg_test::CpuGraph g;
    ggml_tensor* w = g.input(GGML_TYPE_F32, k, 200, 1, 1, stored);
    const auto y = g.run(q4e_tp_projection(g.ctx(), w, g.input(GGML_TYPE_F32, k, 1, 1, 1, x), nullptr, 64, 130));
    ASSERT_EQ(y.size(), 64u);
    for (int64_t r = 0; r < 64; ++r) {
        double ref = 0;
        // The reference skips the same two stored rows, 128 and 129, that precede the slice.
        for (int64_t i = 0; i < k; ++i) ref += double(stored[(r + 2) * k + i]) * x[i];
        EXPECT_NEAR(y[r], ref, 1e-5) << r;  // F32 sum of 4 products of values below 1
    }
    vxg_test::CpuGraph short_g;
    // Covering rows 130 to 193 from 128 takes 66 stored rows, so 60 must be refused.
    ggml_tensor* small = short_g.input(GGML_TYPE_F32, k, 60, 1, 1, vxg_test::seeded_values(size_t(k * 60), 5));
    EXPECT_THROW(q4e_tp_projection(short_g.ctx(), small, short_g.input(GGML_TYPE_F32, k, 1, 1, 1, x), nullptr, 64, 130),
                 std::invalid_argument);
    // The pointer would otherwise outlive the local vector it refers to.
    g_q4e_tp_partials = nullptr;
}

}  // namespace
