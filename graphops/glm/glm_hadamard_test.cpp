/*
 * Checks the generated matrix against a written-out 4 x 4 example, then checks for several powers
 * of two that its rows are orthonormal and that it equals its transpose.
 */
#include "glm/glm_hadamard.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vxg_glm {
namespace {

TEST(Hadamard, FourIsTheScaledSylvesterMatrix) {
    std::vector<float> h;
    gen_hadamard(h, 4);
    const float want[16] = {1, 1, 1, 1, 1, -1, 1, -1, 1, 1, -1, -1, 1, -1, -1, 1};
    ASSERT_EQ(h.size(), 16u);
    // 0.5 is the scale 1/sqrt(4).
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(h[size_t(i)], 0.5f * want[i]);
}

TEST(Hadamard, PowersOfTwoAreOrthonormalAndSymmetric) {
    for (int n : {1, 2, 8, 32, 128}) {
        SCOPED_TRACE(n);
        std::vector<float> h;
        gen_hadamard(h, n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                double s = 0;
                for (int k = 0; k < n; ++k) s += double(h[size_t(i * n + k)]) * h[size_t(j * n + k)];
                EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-6);  // entries rounded to F32 once: ~2 * 6e-8
                // Exact equality holds because both cells are copies of one value, with at most
                // the sign changed.
                EXPECT_EQ(h[size_t(i * n + j)], h[size_t(j * n + i)]);
            }
        }
    }
}

}  // namespace
}  // namespace vxg_glm
