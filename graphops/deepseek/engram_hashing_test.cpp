/*
 * Checks the row ids and the history of hash_tokens against a slow, direct computation on small
 * random records. Fixed generator seeds make the records and token sequences repeatable. The tests
 * cover whole sequences, one token at a time with a shared history, restarts at an earlier
 * position, rejected calls and empty results. Calls that share a history depend on their order,
 * since each start has to lie within what earlier calls left there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/engram_data.h"

namespace vxg_dsv41 {
namespace {

// A valid record of two layers with random bucket sizes and multipliers.
engram_data random_record(std::mt19937& rng, uint32_t n, uint32_t H) {
    engram_data e;
    e.n_tokens = 40;
    e.n_compressed = 25;
    e.pad_id = int32_t(rng() % 25);
    e.max_ngram = n;
    e.head_count = H;
    e.key_length = 4;
    e.cache_source_layers = {0};
    e.indexer_source_layers = {0};
    // 7 and 25 share no factor, so tokens 0 to 24 reach all 25 compressed ids and the other 15
    // tokens repeat some. The map therefore has no gap below n_compressed.
    for (uint32_t t = 0; t < e.n_tokens; ++t) e.token_map.push_back((t * 7) % 25);
    for (int32_t layer : {1, 3}) {
        engram_data::layer_layout l;
        l.layer = layer;
        // The final | 1 makes each multiplier odd and so nonzero; a zero one would drop its
        // position from the hash.
        for (uint32_t k = 0; k < n; ++k) l.multipliers.push_back((uint64_t(rng()) << 20 | rng()) | 1);
        uint64_t s = 0;
        for (uint32_t j = 0; j < (n - 1) * H; ++j) {
            // Sizes run from 2 to 51 and need not be prime, as hashing uses them only as moduli.
            // The running sum makes the buckets adjoin: sizes 5, 7 and 3 give offsets 0, 5 and 12,
            // and 15 rows.
            l.primes.push_back(2 + rng() % 50);
            l.offsets.push_back(s);
            s += l.primes.back();
        }
        l.rows = int64_t(s);
        e.layers.push_back(l);
    }
    e.validate(e.n_tokens);
    return e;
}

// The row ids written out from their definition: the n-gram of order k+1 ending at p hashes
// ids c_0..c_k, where c_m is the pad id once any of positions p..p-m is before the start or
// a pad token, else the compressed id of the token at p-m.
std::vector<int32_t> reference(const engram_data& e, const std::vector<int32_t>& seq, size_t start) {
    // start must not exceed seq.size(), or this subtraction wraps.
    const size_t n = e.max_ngram, H = e.head_count, count = seq.size() - start;
    std::vector<int32_t> out;
    for (const auto& L : e.layers) {
        for (size_t p = start; p < seq.size(); ++p) {
            for (size_t k = 1; k < n; ++k) {
                uint64_t x = 0;
                for (size_t m = 0; m <= k; ++m) {
                    bool pad = false;
                    // Rescans from p for every m instead of carrying a flag as hash_tokens does,
                    // so the two do not share that logic. q > p is tested before seq is indexed.
                    for (size_t q = 0; q <= m; ++q) pad = pad || q > p || seq[p - q] < 0;
                    const uint64_t c = pad ? uint64_t(e.pad_id) : e.token_map[size_t(seq[p - m])];
                    x ^= c * L.multipliers[m];
                }
                for (size_t h = 0; h < H; ++h) {
                    const size_t j = (k - 1) * H + h;
                    const uint64_t id = x % L.primes[j] + L.offsets[j];
                    EXPECT_LT(id, uint64_t(L.rows));
                    out.push_back(int32_t(id));
                }
            }
        }
    }
    EXPECT_EQ(out.size(), count * (n - 1) * H * e.layers.size());
    return out;
}

std::vector<int32_t> random_tokens(std::mt19937& rng, size_t count, uint32_t n_tokens) {
    std::vector<int32_t> t(count);
    // About one token in six is a pad, written as -1, -2 or -3, to show that any negative value
    // counts as one.
    for (auto& v : t) v = rng() % 6 == 0 ? -1 - int32_t(rng() % 3) : int32_t(rng() % n_tokens);
    return t;
}

std::vector<int32_t> mapped(const engram_data& e, const std::vector<int32_t>& seq) {
    std::vector<int32_t> h;
    // Every negative token is stored as -1, whatever its value was.
    for (const int32_t t : seq) h.push_back(t < 0 ? -1 : int32_t(e.token_map[size_t(t)]));
    return h;
}

TEST(EngramHashing, MatchesTheDefinitionOverRandomSequencesWithPads) {
    std::mt19937 rng(7);
    for (uint32_t n = 2; n <= 4; ++n) {
        for (uint32_t H = 1; H <= 3; ++H) {
            for (int trial = 0; trial < 4; ++trial) {
                const engram_data e = random_record(rng, n, H);
                const std::vector<int32_t> seq = random_tokens(rng, 3 + rng() % 12, e.n_tokens);
                std::vector<int32_t> history;
                const std::vector<int32_t> got = e.hash_tokens(seq.data(), seq.size(), 0, history);
                EXPECT_EQ(got, reference(e, seq, 0)) << "n " << n << " H " << H;
                EXPECT_EQ(history, mapped(e, seq));
            }
        }
    }
}

TEST(EngramHashing, TokenByTokenWithTheHistoryEqualsAllAtOnce) {
    std::mt19937 rng(11);
    const engram_data e = random_record(rng, 4, 2);
    const std::vector<int32_t> seq = random_tokens(rng, 16, e.n_tokens);
    std::vector<int32_t> whole_history;
    const std::vector<int32_t> whole = e.hash_tokens(seq.data(), seq.size(), 0, whole_history);

    // Per layer, the ids of token i sit at ((layer * count + i) * (n - 1) + order) * H + head.
    const size_t per_token = 3 * 2;
    // Call i passes start i, which equals the history's size at that moment, so each call appends
    // one entry.
    std::vector<int32_t> history;
    for (size_t i = 0; i < seq.size(); ++i) {
        const std::vector<int32_t> one = e.hash_tokens(&seq[i], 1, i, history);
        ASSERT_EQ(one.size(), per_token * 2);
        // A one-token result has its layer 1 at index 6, while in the 16-token result that layer
        // begins at 16 * 6 = 96.
        for (size_t l = 0; l < 2; ++l)
            for (size_t j = 0; j < per_token; ++j)
                EXPECT_EQ(one[l * per_token + j], whole[(l * seq.size() + i) * per_token + j]) << i;
    }
    EXPECT_EQ(history, whole_history);

    // Hashing five tokens again from position 3 cuts the history back to 8 entries.
    const std::vector<int32_t> tail = e.hash_tokens(seq.data() + 3, 5, 3, history);
    EXPECT_EQ(history.size(), 8u);
    // The reference needs tokens 0 to 2 as well, because the n-grams of order 4 ending at position
    // 3 reach back to position 0.
    EXPECT_EQ(tail, reference(e, std::vector<int32_t>(seq.begin(), seq.begin() + 8), 3));
}

TEST(EngramHashing, ASmallerStartDropsTheStaleTail) {
    std::mt19937 rng(3);
    const engram_data e = random_record(rng, 3, 2);
    const std::vector<int32_t> first = {1, 2, 3, 4, 5, 6};
    std::vector<int32_t> history;
    e.hash_tokens(first.data(), first.size(), 0, history);
    const std::vector<int32_t> other = {9, -1};
    // Starting at 2 keeps the entries of tokens 1 and 2 and overwrites the next two. The entries
    // of 5 and 6 must go, leaving four.
    const std::vector<int32_t> got = e.hash_tokens(other.data(), other.size(), 2, history);
    const std::vector<int32_t> seq = {1, 2, 9, -1};
    EXPECT_EQ(history, mapped(e, seq));
    EXPECT_EQ(got, reference(e, seq, 2));
}

TEST(EngramHashing, AFailingCallChangesNothing) {
    std::mt19937 rng(5);
    const engram_data e = random_record(rng, 3, 1);
    const std::vector<int32_t> seq = {4, 5, 6};
    std::vector<int32_t> history;
    e.hash_tokens(seq.data(), seq.size(), 0, history);
    const std::vector<int32_t> before = history;

    // The first token is valid and differs from the one at position 1, so writing before the whole
    // input is checked would show up in the history.
    const std::vector<int32_t> bad = {1, int32_t(e.n_tokens)};
    try {
        e.hash_tokens(bad.data(), bad.size(), 1, history);
        ADD_FAILURE() << "accepted a token at the vocabulary size";
    } catch (const std::runtime_error& ex) {
        EXPECT_STREQ(ex.what(), "DeepSeek V4.1 token is out of bounds");
    }
    EXPECT_EQ(history, before);

    // With three entries, start 4 would leave a gap at position 3. SIZE_MAX plus one token would
    // wrap to 0, which the overflow test catches.
    for (const size_t start : {size_t(4), SIZE_MAX}) {
        try {
            e.hash_tokens(seq.data(), 1, start, history);
            ADD_FAILURE() << "accepted start " << start;
        } catch (const std::runtime_error& ex) {
            EXPECT_STREQ(ex.what(), "DeepSeek V4.1 Engram history is not contiguous");
        }
        EXPECT_EQ(history, before);
    }
}

TEST(EngramHashing, NoLayersOrNoTokensGiveAnEmptyResult) {
    std::mt19937 rng(9);
    engram_data e = random_record(rng, 3, 2);
    std::vector<int32_t> history;
    // A null token pointer is fine here because a count of 0 means it is not read.
    EXPECT_TRUE(e.hash_tokens(nullptr, 0, 0, history).empty());
    e.layers.clear();
    const std::vector<int32_t> seq = {1, 2};
    EXPECT_TRUE(e.hash_tokens(seq.data(), 2, 0, history).empty());
    // Without layers there are no ids to return, yet the history still records both tokens.
    EXPECT_EQ(history.size(), 2u);
}

}  // namespace
}  // namespace vxg_dsv41
