// Slot lookup and replacement of the kept decode graphs.
#include <gtest/gtest.h>

#include "runners/gptoss/gptoss_decode_cache.h"

namespace {

using vxg_gptoss::GptOssDecodeCachePool;

const int kKeys[10] = {};
const void* key(int i) { return &kKeys[i]; }

TEST(GptOssDecodeCachePool, FindsByBothKeysClaimsFreeSlotsThenTheLeastRecentlyUsed) {
    GptOssDecodeCachePool pool;
    for (int i = 0; i < 8; ++i) {
        auto& s = pool.claim(key(i), key(9));
        EXPECT_EQ(&s, &pool.slots[size_t(i)]);
        s.in_use = true;
        s.key_weight = key(i);
        s.key_k_cache = key(9);
    }
    EXPECT_EQ(pool.find(key(3), key(9)), &pool.slots[3]);
    EXPECT_EQ(pool.find(key(3), key(8)), nullptr);
    // Slot 0 is now the least recently used; 3 was just found.
    EXPECT_EQ(&pool.claim(key(8), key(9)), &pool.slots[0]);
    EXPECT_FALSE(pool.slots[0].in_use);
    // A claim of held keys takes their slot back, emptied.
    EXPECT_EQ(&pool.claim(key(5), key(9)), &pool.slots[5]);
    EXPECT_EQ(pool.slots[5].key_weight, nullptr);
    EXPECT_EQ(pool.find(key(5), key(9)), nullptr);
    // Equal stamps: the lowest index.
    pool.stamps.fill(4);
    pool.slots[0].in_use = pool.slots[5].in_use = true;
    EXPECT_EQ(&pool.claim(key(7), key(7)), &pool.slots[0]);
}

}  // namespace
