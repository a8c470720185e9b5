/*
 * Builds the scaled matrix by doubling: starting from one cell of 1/sqrt(n), each pass copies the
 * filled block to the right and below, and negated to the diagonal.
 */
#include "glm/glm_hadamard.h"

#include <cmath>

namespace vxg_glm {

void gen_hadamard(std::vector<float>& out, int n) {
    if (n < 1) {
        out.clear();
        return;
    }
    const size_t w = size_t(n);
    out.assign(w * w, 0.0f);
    out[0] = 1.0f / std::sqrt(float(n));
    for (size_t a = 1; a < w; a *= 2) {
        // The second bounds keep the writes inside the matrix when n is not a power of two.
        for (size_t i = 0; i < a && i + a < w; ++i) {
            for (size_t j = 0; j < a && j + a < w; ++j) {
                const float v = out[i * w + j];
                out[i * w + j + a] = v;
                out[(i + a) * w + j] = v;
                out[(i + a) * w + j + a] = -v;
            }
        }
    }
}

}  // namespace vxg_glm
