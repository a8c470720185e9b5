#pragma once
// Which cache rows form the blocks of the block-selection index, where block keys and
// queries are rotated and which blocks each query may choose, from the sequence's
// position history rather than the cache row order.

#include <cstdint>
#include <vector>

namespace vxg::q4e {

struct Q4eQsaPlan {
    int64_t n_blocks = 0;             // N = ceil(L / B) block slots
    std::vector<int32_t> order;       // rows sorted by coordinates (only when repeated)
    bool repeated = false;            // some first coordinate occurs twice
    std::vector<int32_t> row_blocks;  // [L] block slot each cache row takes its score from
    std::vector<int32_t> gather;      // [B x N] rows of each block slot, slot-major
    std::vector<int32_t> block_pos;   // [4 x N] section-major
    std::vector<int32_t> query_pos;   // [4 x T] section-major
    std::vector<float> bias;          // [N x T] query-major
};

// history: V triples (c0, c1, c2), one per visible cache row. Queries are rows s .. s+T-1.
// Throws std::invalid_argument on bad input.
Q4eQsaPlan q4e_qsa_plan(const int32_t* history, int64_t V, int64_t L, int64_t s, int64_t T, int64_t B);

}  // namespace vxg::q4e
