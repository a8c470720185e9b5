// The decode graph pool's claim rule: a key's own slot, else a free one, else the least
// recently used (a find counts as a use), and the drop by key cache.
#include <gtest/gtest.h>

#include "graphops.h"
#include "runners/qwen35/qwen35_decode_cache.h"

namespace {

using vxg_q35::Q35DecodeCache;
using vxg_q35::Q35DecodeCachePool;

const int kModels[10] = {};
const void* model(int i) { return &kModels[i]; }

// Claims for (model, kv) and marks the slot in use as a successful build would.
size_t build(Q35DecodeCachePool& pool, const void* norm, const void* kv) {
    Q35DecodeCache& s = pool.claim(norm, kv);
    s.key_norm = norm;
    s.key_kv = kv;
    s.in_use = true;
    return size_t(&s - pool.slots.data());
}

TEST(Qwen35DecodeCachePool, EvictsTheLeastRecentlyUsed) {
    Q35DecodeCachePool pool;
    struct Step {
        char op;  // 'b' build (claim), 'f' find
        int model;
        int kv;
        long want_slot;  // -1: find misses
    } steps[] = {
        {'b', 0, 0, 0}, {'b', 1, 0, 1}, {'b', 2, 0, 2}, {'b', 3, 0, 3}, {'b', 4, 0, 4}, {'b', 5, 0, 5},
        {'b', 6, 0, 6}, {'b', 7, 0, 7},
        {'f', 0, 0, 0},   // model 0 used again: slot 1 is now the oldest
        {'b', 8, 0, 1},   // the ninth model evicts it
        {'f', 1, 0, -1},  // gone
        {'b', 1, 0, 2},   // back again: evicts the next oldest
        {'b', 3, 0, 3},   // a key's own slot is rebuilt in place
        {'b', 0, 1, 4},   // the same model with another cache is another key
        {'f', 0, 0, 0},   {'f', 0, 1, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(1, s.op) + std::to_string(s.model));
        const void* kv = s.kv ? model(9) : nullptr;
        if (s.op == 'b') {
            EXPECT_EQ(long(build(pool, model(s.model), kv)), s.want_slot);
        } else {
            Q35DecodeCache* f = pool.find(model(s.model), kv);
            EXPECT_EQ(f ? long(f - pool.slots.data()) : -1L, s.want_slot);
        }
    }
}

TEST(Qwen35DecodeCachePool, DropsByKeyCache) {
    auto& pool = *vxg_q35::g_q35dc;
    VXGgml_Qwen35ResetDecodeCache();  // harmless on an empty pool
    build(pool, model(0), model(9));
    build(pool, model(1), nullptr);
    vxg_q35_drop_decode_graphs_for_kv(model(8));  // no slot uses it
    EXPECT_NE(pool.find(model(0), model(9)), nullptr);
    vxg_q35_drop_decode_graphs_for_kv(nullptr);  // models without an attention cache
    EXPECT_EQ(pool.find(model(1), nullptr), nullptr);
    EXPECT_NE(pool.find(model(0), model(9)), nullptr);
    VXGgml_Qwen35ResetDecodeCache();
    EXPECT_EQ(pool.find(model(0), model(9)), nullptr);
}

}  // namespace
