#pragma once
// The glm5next pooled-indexer inputs of one ubatch: which cache rows form each pooled
// cell, each token's bias over the cells it sees complete, and the rows and mask values
// of its incomplete trailing pool.

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace vxg_glm {

struct pool_inputs {
    std::vector<int32_t> cells;        // kpool x floor(n_kv / kpool): 0, 1, ...
    std::vector<float> bias32;         // [cells, n]
    std::vector<ggml_fp16_t> bias16;   // the same in F16
    std::vector<int32_t> trail_cells;  // [kpool, n]
    std::vector<float> trail_vals;     // [kpool, n]
};

// For n tokens from n_past over n_kv cache rows; empty when kpool < 1. Reuses p's storage.
void fill_pool_inputs(pool_inputs& p, int64_t kpool, int64_t n_kv, int64_t n_past, int64_t n);

}  // namespace vxg_glm
