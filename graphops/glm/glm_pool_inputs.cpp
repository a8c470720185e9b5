/*
 * Builds per-token masks that expose the complete pools a token has seen and the seen rows of its
 * trailing pool.
 */
#include "glm/glm_pool_inputs.h"

#include <algorithm>
#include <cmath>

namespace vxg_glm {

void fill_pool_inputs(pool_inputs& p, int64_t kpool, int64_t n_kv, int64_t n_past, int64_t n) {
    p.cells.clear();
    p.bias32.clear();
    p.bias16.clear();
    p.trail_cells.clear();
    p.trail_vals.clear();
    if (kpool < 1 || n_kv < 1) return;
    const int64_t cells = n_kv / kpool;
    for (int64_t i = 0; i < cells * kpool; ++i) p.cells.push_back(int32_t(i));
    for (int64_t i = 0; i < n; ++i) {
        const int64_t seen = n_past + i + 1;  // rows the token sees, itself included
        for (int64_t c = 0; c < cells; ++c) {
            const float v = c < std::min(cells, seen / kpool) ? 0.0f : -INFINITY;
            p.bias32.push_back(v);
            p.bias16.push_back(ggml_fp32_to_fp16(v));
        }
        for (int64_t t = 0; t < kpool; ++t) {
            // Ten rows seen with kpool 4 start the trailing pool at 10 / 4 * 4 = 8. The min
            // repeats the last cache row rather than index past it.
            p.trail_cells.push_back(int32_t(std::min(n_kv - 1, seen / kpool * kpool + t)));
            p.trail_vals.push_back(t < seen % kpool ? 0.0f : -INFINITY);
        }
    }
}

}  // namespace vxg_glm
