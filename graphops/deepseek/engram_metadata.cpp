/*
 * Builds an engram_data record from a GGUF file's key-values and from tensor dimensions supplied
 * by the caller's lookup. The small readers widen every accepted integer type to 64 bits and
 * reject bad values by key name, so the loader works with one type and narrows after range checks.
 * The loader takes the tokenizer first, since its size bounds the token map, then the n-gram
 * dimensions, which fix the expected lengths of the flattened arrays. Those arrays are cut into
 * one layout per layer, the block tensors reveal which layers are sources, and validate checks the
 * finished record.
 */
#include "deepseek/engram_metadata.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vxg_dsv41 {

namespace {

// Passed as def to make a key mandatory. It differs from -1, which is a real default for the
// candidate source.
constexpr int64_t kRequired = -2;
constexpr size_t kMaxTokens = 1048576;

[[noreturn]] void fail(const std::string& subject) {
    throw std::runtime_error("Missing or invalid DeepSeek V4.1 GGUF metadata: " + subject);
}

// An absent key returns def as it is. A key that is present must hold a 32- or 64-bit integer;
// narrower integers, floats and other types fail even when a default exists.
int64_t read_int(const gguf_context* g, const char* key, int64_t def) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) {
        if (def == kRequired) fail(key);
        return def;
    }
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_UINT32: return int64_t(gguf_get_val_u32(g, id));
        case GGUF_TYPE_INT32: return gguf_get_val_i32(g, id);
        case GGUF_TYPE_UINT64: {
            const uint64_t v = gguf_get_val_u64(g, id);
            // From 2^63 up, the cast below would give a negative number, which a caller could
            // confuse with -1 for no candidate.
            if (v > uint64_t(std::numeric_limits<int64_t>::max())) fail(key);
            return int64_t(v);
        }
        case GGUF_TYPE_INT64: return gguf_get_val_i64(g, id);
        default: fail(key);
    }
}

uint32_t read_u32(const gguf_context* g, const char* key, int64_t def) {
    const int64_t v = read_int(g, key, def);
    // The default passes through this range check too, so a negative def other than kRequired
    // would fail when the key is absent.
    if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max())) fail(key);
    return uint32_t(v);
}

// Returns a nonempty integer array widened to uint64. Negative elements fail, and max_count is
// checked before the vector is allocated, so the file's own count cannot set its size.
std::vector<uint64_t> read_array(const gguf_context* g, const char* key, size_t max_count) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) fail(key);
    const size_t n = gguf_get_arr_n(g, id);
    if (n < 1 || n > max_count) fail(key);
    const gguf_type et = gguf_get_arr_type(g, id);
    if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32 && et != GGUF_TYPE_UINT64 && et != GGUF_TYPE_INT64) fail(key);
    const void* data = gguf_get_arr_data(g, id);
    std::vector<uint64_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        switch (et) {
            case GGUF_TYPE_UINT32: out[i] = static_cast<const uint32_t*>(data)[i]; break;
            case GGUF_TYPE_INT32: {
                const int32_t v = static_cast<const int32_t*>(data)[i];
                if (v < 0) fail(key);
                out[i] = uint64_t(v);
                break;
            }
            case GGUF_TYPE_UINT64: out[i] = static_cast<const uint64_t*>(data)[i]; break;
            // Only INT64 gets here, since the element type was checked before the loop.
            default: {
                const int64_t v = static_cast<const int64_t*>(data)[i];
                if (v < 0) fail(key);
                out[i] = uint64_t(v);
                break;
            }
        }
    }
    return out;
}

std::string blk(int64_t b, const char* suffix) { return "blk." + std::to_string(b) + "." + suffix; }

// Takes the running hash and returns it updated, so chained calls give the same result as one call
// over the joined bytes. The multiplication wraps modulo 2^64 by design of the hash.
uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

engram_data load_engram_gguf(const gguf_context* g, const tensor_dims_lookup& dims) {
    engram_data e;

    const char* tokens_key = "tokenizer.ggml.tokens";
    const int64_t tid = gguf_find_key(g, tokens_key);
    if (tid < 0 || gguf_get_kv_type(g, tid) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, tid) != GGUF_TYPE_STRING)
        fail(tokens_key);
    const size_t n_tok = gguf_get_arr_n(g, tid);
    if (n_tok < 1 || n_tok > kMaxTokens) fail(tokens_key);
    e.n_tokens = uint32_t(n_tok);

    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n_tok; ++i) {
        const char* s = gguf_get_arr_str(g, tid, i);
        const uint64_t len = std::char_traits<char>::length(s);
        // The length goes in before the text so that token boundaries count: "a", "bc" and "ab",
        // "c" would otherwise hash alike. Shifting the bytes out lowest first makes the result
        // independent of the host's byte order.
        unsigned char le[8];
        for (int b = 0; b < 8; ++b) le[b] = static_cast<unsigned char>(len >> (8 * b));
        h = fnv1a(h, le, 8);
        h = fnv1a(h, s, len);
    }
    e.tokenizer_hash = h;

    const auto embd = dims("token_embd.weight");
    // In ggml's order dimension 0 is the width of a row and dimension 1 the number of rows, here
    // one per token.
    if (!embd || (*embd)[1] != int64_t(e.n_tokens)) fail("token embedding vocabulary does not match tokenizer");

    e.pad_id = int32_t(read_u32(g, "deepseek41.engram.pad_id", kRequired));
    e.max_ngram = read_u32(g, "deepseek41.engram.max_ngram_size", kRequired);
    e.head_count = read_u32(g, "deepseek41.engram.head_count", kRequired);
    e.key_length = read_u32(g, "deepseek41.engram.key_length", kRequired);
    // These limits come before the products below. With at most 128 layers the largest one is 15 *
    // 128 * 128 = 245760 entries.
    if (e.max_ngram < 2 || e.max_ngram > 16 || e.head_count < 1 || e.head_count > 128 || e.key_length < 1 ||
        e.key_length > 65536)
        fail("deepseek41.engram dimensions");
    const size_t n = e.max_ngram, H = e.head_count;

    const std::vector<uint64_t> ids = read_array(g, "deepseek41.engram.layer_ids", 128);
    const size_t L = ids.size();
    const std::vector<uint64_t> mult = read_array(g, "deepseek41.engram.multipliers", n * L);
    const std::vector<uint64_t> primes = read_array(g, "deepseek41.engram.primes", (n - 1) * H * L);
    const std::vector<uint64_t> offsets = read_array(g, "deepseek41.engram.offsets", (n - 1) * H * L);
    // The expected lengths were also the read limits, so an array that is too long has already
    // failed under its own key. Here only short ones are left to catch.
    if (mult.size() != n * L || primes.size() != (n - 1) * H * L || offsets.size() != (n - 1) * H * L)
        fail("deepseek41.engram flattened array lengths");

    const std::vector<uint64_t> map = read_array(g, "deepseek41.engram.token_map", e.n_tokens);
    uint64_t largest = 0;
    for (const uint64_t v : map) {
        // This bound also keeps largest + 1 within uint32. A map of 0, 2, 1, 2 gives n_compressed
        // 3.
        if (v >= e.n_tokens) fail("deepseek41.engram.token_map");
        largest = std::max(largest, v);
    }
    e.token_map.assign(map.begin(), map.end());
    e.n_compressed = uint32_t(largest + 1);

    const uint32_t blocks = read_u32(g, "deepseek41.block_count", kRequired);
    if (blocks < 1 || blocks > 128) fail("deepseek41.block_count");

    const size_t per = (n - 1) * H;
    // Slices follow the order of layer_ids, not the block number. With n = 3 and H = 2, entry i =
    // 1 owns multipliers 3 to 5 and primes and offsets 4 to 7.
    for (size_t i = 0; i < L; ++i) {
        if (ids[i] >= blocks) fail("deepseek41.engram.layer_ids");
        const int32_t id = int32_t(ids[i]);
        const auto t = dims(blk(id, "engram_embd.weight"));
        if (!t || (*t)[0] != int64_t(e.key_length) || (*t)[1] < 1 || (*t)[2] != 1 || (*t)[3] != 1)
            fail("Engram embedding tensor dimensions at layer " + std::to_string(id));
        engram_data::layer_layout lay;
        lay.layer = id;
        lay.rows = (*t)[1];
        lay.multipliers.assign(mult.begin() + ptrdiff_t(i * n), mult.begin() + ptrdiff_t(i * n + n));
        lay.offsets.assign(offsets.begin() + ptrdiff_t(i * per), offsets.begin() + ptrdiff_t((i + 1) * per));
        for (size_t j = i * per; j < (i + 1) * per; ++j) {
            // Checked before the cast, which would turn 2^32 into a bucket size of 0.
            if (primes[j] > std::numeric_limits<uint32_t>::max()) fail("deepseek41.engram.primes");
            lay.primes.push_back(uint32_t(primes[j]));
        }
        e.layers.push_back(std::move(lay));
    }

    const std::vector<uint64_t> ratios = read_array(g, "deepseek41.attention.compress_ratios", 256);
    // More ratios than blocks are accepted, and the extra ones are not used.
    if (ratios.size() < blocks) fail("deepseek41.attention.compress_ratios");

    int64_t default_candidate = -1;
    for (uint32_t b = 0; b < blocks; ++b) {
        // The loop over layer_ids proved that each listed layer has a table; this is the reverse,
        // that each table found in a block is listed.
        if (dims(blk(b, "engram_embd.weight")) && std::find(ids.begin(), ids.end(), uint64_t(b)) == ids.end())
            fail("Engram embedding tensor is absent from deepseek41.engram.layer_ids");
        if (dims(blk(b, "attn_compressor_kv.weight"))) e.cache_source_layers.push_back(int32_t(b));
        if (dims(blk(b, "indexer.attn_q_b.weight"))) {
            e.indexer_source_layers.push_back(int32_t(b));
            // The first indexer at ratio 1 wins. Indexers at blocks 0, 1 and 2 with ratios 2, 1, 1
            // give candidate 1.
            if (default_candidate < 0 && ratios[b] == 1) default_candidate = b;
        }
    }

    const char* source_key = "deepseek41.attention.indexer.candidate_source_layer";
    // An explicit -1 switches the candidate off even if a default was found. The size keys are
    // then not read and both sizes stay 0.
    const int64_t source = read_int(g, source_key, default_candidate);
    if (source < -1 || source > int64_t(blocks) - 1) fail(source_key);
    e.candidate_source = int32_t(source);
    if (source != -1) {
        // Both size the candidate blocks' top-k: a count, positive and an int32.
        auto count = [&](const char* key, int64_t def) {
            const int64_t v = read_u32(g, key, def);
            if (v < 1 || v > std::numeric_limits<int32_t>::max()) fail(key);
            return int32_t(v);
        };
        e.candidate_top_k = count("deepseek41.attention.indexer.candidate_top_k", 2048);
        e.candidate_block_size = count("deepseek41.attention.indexer.candidate_block_size", 8);
        // The default was picked from this list, so this can fail only for a layer named by the
        // key.
        if (std::find(e.indexer_source_layers.begin(), e.indexer_source_layers.end(), int32_t(source)) ==
            e.indexer_source_layers.end())
            fail("candidate source must own an indexer");
    }

    e.validate(e.n_tokens);
    return e;
}

}  // namespace vxg_dsv41
