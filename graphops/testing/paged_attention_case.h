#pragma once
// Test support for the paged-attention entries: sequences over a paged key/value cache
// with shuffled block tables, their queries and an output, in the caller's memory (the
// queries and output aligned, so the device entries can wrap them in place).

#include <climits>
#include <cstdint>
#include <vector>

#include "testing/aligned_floats.h"

namespace vxg_test {

struct PagedSeqSpec {
    int q_len, kv_len, position;  // position kPagedNoPosition: none given
};
constexpr int kPagedNoPosition = INT32_MIN;
constexpr float kPagedSentinel = 555.0f;  // the output before a call

struct PagedAttentionCase {
    PagedAttentionCase(int heads, int kv_heads, int hd, int block_size, int window, std::vector<PagedSeqSpec> seqs,
                       uint32_t seed);

    int heads, kv_heads, hd, block_size, window;
    std::vector<PagedSeqSpec> seqs;
    int num_blocks = 0;  // one more than the tables name
    std::vector<float> kc, vc, sinks;
    AlignedFloats q, out;  // [query rows][heads][hd]
    std::vector<int32_t> qsl, lens, pos, tables, offsets;
    bool with_positions = false;
};

}  // namespace vxg_test
