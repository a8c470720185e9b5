/*
 * Keeps one position array and one mask per thread and refills them in place when a call's key
 * differs from the stored one. The returned reference is to that thread's array, so a later call
 * with another key changes its contents.
 */
#include "runners/gemma4/gemma4_prefill_caches.h"

#include "runners/shared/layer_kv_graph.h"

namespace vxg {

namespace {

thread_local PosCache s_pos_cache;
thread_local MaskCache s_mask_cache;
thread_local int64_t s_rebuilds = 0;

}  // namespace

const std::vector<int32_t>& gemma4_positions(int32_t start, int32_t rows) {
    if (s_pos_cache.start != start || s_pos_cache.rows != rows) {
        fill_positions(s_pos_cache.positions, start, rows);
        s_pos_cache.start = start;
        s_pos_cache.rows = rows;
        ++s_rebuilds;
    }
    return s_pos_cache.positions;
}

const std::vector<uint16_t>& gemma4_mask(int32_t start, int32_t rows, int32_t keys, bool sliding, int32_t window) {
    // With 4 rows and 6 keys the last entry is 2: row 0 stands at key 2.
    const std::array<int32_t, 7> key{start, rows, keys, keys, sliding ? 1 : 0, window, keys - rows};
    if (s_mask_cache.key != key) {
        fill_layer_mask(s_mask_cache.mask, rows, keys, keys - rows, sliding ? window : 0);
        s_mask_cache.key = key;
        ++s_rebuilds;
    }
    return s_mask_cache.mask;
}

int64_t gemma4_cache_rebuilds() { return s_rebuilds; }

}  // namespace vxg
