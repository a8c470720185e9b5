// Slot lookup, claim and replacement of the kept Gemma 4 decode graphs.
#include <gtest/gtest.h>

#include "runners/gemma4/gemma4_decode_cache.h"

namespace {

using vxg_gemma4::G4DecodeCache;
using vxg_gemma4::G4DecodeCachePool;
using vxg_gemma4::G4DecodeSignature;

const int kKeys[12] = {};
const void* key(int i) { return &kKeys[i]; }

void hold(G4DecodeCache& s, int k) {
    s.in_use = true;
    s.key_weight = key(k);
    s.key_cache = key(11);
}

TEST(G4DecodeCachePool, ClaimsStampsAndEvictsTheOldest) {
    G4DecodeCachePool pool;
    for (int i = 0; i < 8; ++i) {
        G4DecodeCache& s = pool.claim(key(i), key(11));
        EXPECT_EQ(&s, &pool.slots[size_t(i)]) << "free slots first";
        hold(s, i);
    }
    // A lookup stamps its candidate whether or not it then serves the call.
    std::vector<int32_t> len{256};
    const G4DecodeSignature sig{1, 64, 0, false, &len, true, 48};
    G4DecodeCache* c = pool.candidate(key(0), key(11));
    ASSERT_EQ(c, &pool.slots[0]);
    EXPECT_FALSE(vxg_gemma4::g4_slot_matches(*c, sig));  // no graph yet
    EXPECT_EQ(pool.stamps[0], pool.counter);
    EXPECT_EQ(pool.candidate(key(0), key(10)), nullptr);
    // A ninth key takes the oldest stamp: slot 1, as slot 0 was just looked up.
    EXPECT_EQ(&pool.claim(key(8), key(11)), &pool.slots[1]);
    EXPECT_FALSE(pool.slots[1].in_use);
    EXPECT_EQ(pool.stamps[1], pool.counter);
    hold(pool.slots[1], 8);
    // A key already held takes its own slot back, emptied.
    EXPECT_EQ(&pool.claim(key(5), key(11)), &pool.slots[5]);
    EXPECT_EQ(pool.slots[5].key_weight, nullptr);
    // Ties go to the lowest index.
    pool.stamps.fill(3);
    hold(pool.slots[5], 5);
    EXPECT_EQ(&pool.claim(key(9), key(9)), &pool.slots[0]);
    // drop empties every slot of a key; stamps stay.
    hold(pool.slots[0], 7);
    pool.drop(key(7), key(11));
    EXPECT_FALSE(pool.slots[0].in_use);
    EXPECT_FALSE(pool.slots[7].in_use);
    EXPECT_TRUE(pool.slots[6].in_use);
}

TEST(G4DecodeCachePool, AGraphServesCallsWithItsWholeSignature) {
    G4DecodeCache s;
    s.graph = reinterpret_cast<ggml_cgraph*>(&s);
    s.n_layers = 2;
    s.n_embd = 64;
    s.ple_dim = 8;
    s.token_path = true;
    s.len = {8, 256};
    s.head_in_graph = true;
    s.out_count = 48;
    std::vector<int32_t> len = s.len;
    G4DecodeSignature sig{2, 64, 8, true, &len, true, 48};
    EXPECT_TRUE(vxg_gemma4::g4_slot_matches(s, sig));
    len[1] = 512;
    EXPECT_FALSE(vxg_gemma4::g4_slot_matches(s, sig));
    len[1] = 256;
    sig.token_path = false;
    EXPECT_FALSE(vxg_gemma4::g4_slot_matches(s, sig));
    sig.token_path = true;
    sig.out_count = 64;
    EXPECT_FALSE(vxg_gemma4::g4_slot_matches(s, sig));
    s.graph = nullptr;  // the slot's own graph must not be freed by the test
}

}  // namespace
