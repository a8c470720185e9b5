#include "glm/glm_pool_inputs.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const float kInf = INFINITY;

// kpool 4, n_past 9, one token over 256 rows: ten rows seen, two complete pools, the
// trailing pool's first two rows visible.
TEST(GlmPoolInputs, OneTokenAfterNinePositions) {
    vxg_glm::pool_inputs p;
    vxg_glm::fill_pool_inputs(p, 4, 256, 9, 1);
    ASSERT_EQ(p.cells.size(), 256u);
    EXPECT_EQ(p.cells[0], 0);
    EXPECT_EQ(p.cells[255], 255);
    ASSERT_EQ(p.bias32.size(), 64u);
    EXPECT_EQ(p.bias32[0], 0.0f);
    EXPECT_EQ(p.bias32[1], 0.0f);
    EXPECT_EQ(p.bias32[2], -kInf);
    EXPECT_EQ(p.bias32[63], -kInf);
    EXPECT_EQ(ggml_fp16_to_fp32(p.bias16[1]), 0.0f);
    EXPECT_EQ(ggml_fp16_to_fp32(p.bias16[2]), -kInf);
    EXPECT_EQ(p.trail_cells, (std::vector<int32_t>{8, 9, 10, 11}));
    EXPECT_EQ(p.trail_vals, (std::vector<float>{0.0f, 0.0f, -kInf, -kInf}));
}

// Rows past the cache are capped at its last row; a cache shorter than a pool has no
// cells; kpool 0 gives nothing.
TEST(GlmPoolInputs, EdgesOfTheCache) {
    vxg_glm::pool_inputs p;
    vxg_glm::fill_pool_inputs(p, 4, 10, 9, 2);
    EXPECT_EQ(p.cells.size(), 8u);
    EXPECT_EQ(p.bias32.size(), 4u);
    EXPECT_EQ(p.trail_cells, (std::vector<int32_t>{8, 9, 9, 9, 8, 9, 9, 9}));
    EXPECT_EQ(p.trail_vals[4], 0.0f);  // second token: 11 rows seen, 3 of its trailing pool
    EXPECT_EQ(p.trail_vals[6], 0.0f);
    EXPECT_EQ(p.trail_vals[7], -kInf);
    vxg_glm::fill_pool_inputs(p, 4, 3, 0, 1);
    EXPECT_TRUE(p.cells.empty());
    EXPECT_TRUE(p.bias32.empty());
    EXPECT_EQ(p.trail_cells, (std::vector<int32_t>{0, 1, 2, 2}));
    vxg_glm::fill_pool_inputs(p, 0, 256, 9, 1);
    EXPECT_TRUE(p.trail_cells.empty());
}

}  // namespace
