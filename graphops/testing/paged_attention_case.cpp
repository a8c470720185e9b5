/*
 * Lays out a batch of sequences over one paged key/value cache. The constructor first numbers the
 * blocks and collects the per-sequence lists, then shuffles the block numbers and fills caches,
 * queries and output from seeds derived from the given one.
 */
#include "testing/paged_attention_case.h"

#include <algorithm>
#include <random>
#include <utility>

#include "testing/graph_test_util.h"

namespace vxg_test {

PagedAttentionCase::PagedAttentionCase(int heads_, int kv_heads_, int hd_, int bs, int window_,
                                       std::vector<PagedSeqSpec> s, uint32_t seed)
    : heads(heads_), kv_heads(kv_heads_), hd(hd_), block_size(bs), window(window_), seqs(std::move(s)) {
    qsl.push_back(0);
    for (const PagedSeqSpec& x : seqs) {
        offsets.push_back(int32_t(tables.size()));
        // Rounds up to whole blocks: 10 cached rows in blocks of 4 take 3 blocks. qsl below holds
        // running totals, so query lengths 3 and 2 give 0, 3, 5.
        const int blocks = (x.kv_len + bs - 1) / bs;
        for (int b = 0; b < blocks; ++b) tables.push_back(num_blocks++);
        lens.push_back(x.kv_len);
        qsl.push_back(qsl.back() + x.q_len);
        for (int r = 0; r < x.q_len; ++r) pos.push_back(x.position == kPagedNoPosition ? 0 : x.position + r);
        with_positions = with_positions || x.position != kPagedNoPosition;
    }
    num_blocks += 1;  // one block nobody uses
    // offsets index slots of tables, not block numbers, so they stay valid after the shuffle.
    std::shuffle(tables.begin(), tables.end(), std::mt19937(seed));
    const size_t kv = size_t(num_blocks) * size_t(bs) * size_t(kv_heads) * size_t(hd);
    kc = seeded_values(kv, seed + 1);
    vc = seeded_values(kv, seed + 2);
    sinks = seeded_values(size_t(heads), seed + 3, -1.0f, 1.0f);
    const size_t q_floats = size_t(qsl.back()) * size_t(heads) * size_t(hd);
    q = AlignedFloats(q_floats);
    out = AlignedFloats(q_floats);
    const std::vector<float> qv = seeded_values(q_floats, seed + 4);
    std::copy(qv.begin(), qv.end(), q.begin());
    std::fill(out.begin(), out.end(), kPagedSentinel);
}

}  // namespace vxg_test
