#pragma once
// Host-side buffers of the forward step, owned by the model and reused by every ubatch:
// they are resized as needed and never shrink, so steady decoding allocates nothing.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "glm/glm_pool_inputs.h"

namespace vxg_glm {

// Rows that replace the token embeddings of the next forward call from index start on
// (an index into that call's token array); rows holds n_rows x n_embd floats.
struct embd_override {
    int64_t start = 0;
    std::vector<float> rows;
};

struct forward_staging {
    std::vector<int32_t> tokens;
    std::vector<int32_t> pos;
    std::vector<int64_t> kv_rows;
    std::vector<int32_t> out_ids;
    std::vector<float> mask32;
    std::vector<ggml_fp16_t> mask16;
    std::vector<ggml_fp16_t> lid16;  // the indexer mask, F16 whatever the attention mask is
    pool_inputs pool;                // glm5next pooled-indexer inputs
    std::vector<float> embd_rows;    // the current ubatch's override rows
    std::vector<int64_t> embd_idx;   // and their ubatch-relative token indices
    std::vector<std::vector<float>> rank_sums;  // one per rank for host reductions
};

}  // namespace vxg_glm
