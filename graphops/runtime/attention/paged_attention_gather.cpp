/*
 * Copies a sequence's scattered cache blocks into two contiguous arrays, looking up each block in
 * the table and checking its number just before use. A bad entry therefore stops the copy with the
 * earlier blocks already written.
 */
#include "runtime/attention/paged_attention_gather.h"

#include <algorithm>
#include <cstring>

namespace vxg {

bool gather_paged_kv(const PagedCache& cache, int32_t table_offset, int32_t kv_len, float* k, float* v) {
    if (table_offset < 0) return false;
    const size_t row = size_t(cache.num_kv_heads) * size_t(cache.head_dim);
    const size_t block = size_t(cache.block_size) * row;
    const int64_t blocks = (int64_t(kv_len) + cache.block_size - 1) / cache.block_size;
    for (int64_t j = 0; j < blocks; ++j) {
        const int32_t b = cache.block_tables[int64_t(table_offset) + j];
        if (b < 0 || b >= cache.num_blocks) return false;
        // The last block may be partly used: 70 tokens in blocks of 8 take 9 blocks, the last with
        // 6 rows.
        const int64_t rows = std::min<int64_t>(cache.block_size, int64_t(kv_len) - j * cache.block_size);
        const size_t dst = size_t(j) * block, src = size_t(b) * block, bytes = size_t(rows) * row * sizeof(float);
        std::memcpy(k + dst, cache.key_cache + src, bytes);
        std::memcpy(v + dst, cache.value_cache + src, bytes);
    }
    return true;
}

}  // namespace vxg
