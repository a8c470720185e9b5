/*
 * Checks an Engram record against the tokenizer's vocabulary size and throws std::runtime_error at
 * the first rule it breaks. The dimension check has to run first: later steps divide by
 * n_compressed and size vectors from it, and subtract 1 from max_ngram. The source layer lists,
 * the token map and the per-layer tables follow.
 */
#include <limits>
#include <stdexcept>

#include "deepseek/engram_data.h"

namespace vxg_dsv41 {

namespace {

constexpr uint32_t kMaxTokens = 1048576;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Strictly ascending from 0 up: {0, 2} passes, {2, 2} and {-1, 0} fail.
bool layers_ascending(const std::vector<int32_t>& v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] < 0 || (i > 0 && v[i] <= v[i - 1])) return false;
    return true;
}

}  // namespace

void engram_data::validate(uint32_t vocab) const {
    const auto within = [](size_t v, size_t lo, size_t hi) { return v >= lo && v <= hi; };
    // The cast makes a pad_id of -1 into 4294967295, so one comparison refuses both ends.
    const bool dims = n_tokens == vocab && within(vocab, 1, kMaxTokens) && within(n_compressed, 1, vocab) &&
                      uint32_t(pad_id) < n_compressed && within(layers.size(), 1, 128) &&
                      within(max_ngram, 2, 16) && within(head_count, 1, 128) && within(key_length, 1, 65536) &&
                      within(cache_source_layers.size(), 1, 128) && within(indexer_source_layers.size(), 1, 128) &&
                      candidate_source >= -1 &&
                      (candidate_source < 0 || (candidate_top_k > 0 && candidate_block_size > 0));
    if (!dims) fail("DeepSeek V4.1 GGUF Engram metadata has invalid dimensions");
    if (!layers_ascending(cache_source_layers) || !layers_ascending(indexer_source_layers))
        fail("Invalid DeepSeek V4.1 shared-cache source layers");
    if (token_map.size() != vocab) fail("DeepSeek V4.1 GGUF Engram token map does not match the tokenizer vocabulary");

    std::vector<bool> seen(n_compressed, false);
    for (const uint32_t c : token_map) {
        if (int32_t(c) < 0 || c >= n_compressed) fail("DeepSeek V4.1 compressed token id is out of bounds");
        seen[c] = true;
    }
    // Several tokens may share an id, but each id needs at least one token.
    for (const bool s : seen)
        if (!s) fail("DeepSeek V4.1 compressed token map has missing ids");

    const size_t n = max_ngram, buckets = (n - 1) * head_count;
    // Keeps the product of a multiplier and a compressed id within int64_t. With 10 ids the bound
    // is 922337203685477580.
    const uint64_t max_multiplier = uint64_t(std::numeric_limits<int64_t>::max()) / n_compressed;
    for (size_t i = 0; i < layers.size(); ++i) {
        const layer_layout& L = layers[i];
        if (L.layer < 0 || (i > 0 && L.layer <= layers[i - 1].layer) || L.rows < 1 ||
            L.rows > std::numeric_limits<int32_t>::max() || L.multipliers.size() != n || L.primes.size() != buckets ||
            L.offsets.size() != buckets)
            fail("Invalid DeepSeek V4.1 Engram table dimensions");
        for (const uint64_t m : L.multipliers)
            if (m % 2 == 0 || m > max_multiplier) fail("Invalid DeepSeek V4.1 Engram hash multiplier");
        // Running sum of bucket sizes: each bucket must start where the previous one ended,
        // without gap or overlap.
        uint64_t s = 0;
        for (size_t j = 0; j < buckets; ++j) {
            if (L.primes[j] < 2 || L.offsets[j] != s) fail("Invalid DeepSeek V4.1 Engram bucket layout");
            s += L.primes[j];
        }
        if (s != uint64_t(L.rows)) fail("DeepSeek V4.1 Engram bucket sizes do not match table rows");
    }
}

}  // namespace vxg_dsv41
