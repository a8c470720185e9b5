#pragma once
// Gathering one sequence's keys and values out of a paged key/value cache.

#include <cstdint>

namespace vxg {

// The caches hold num_blocks blocks of block_size token rows of num_kv_heads x
// head_dim floats; a sequence's j-th block is block_tables[table_offset + j].
struct PagedCache {
    const float* key_cache;
    const float* value_cache;
    const int32_t* block_tables;
    int32_t num_blocks;
    int32_t block_size;
    int32_t num_kv_heads;
    int32_t head_dim;
};

// Copies the first kv_len token rows of the sequence into k and v (kv_len rows each).
// False, with nothing read beyond the caches, when the offset is negative or a table
// entry lies outside [0, num_blocks).
bool gather_paged_kv(const PagedCache& cache, int32_t table_offset, int32_t kv_len, float* k, float* v);

}  // namespace vxg
