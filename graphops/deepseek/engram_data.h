#pragma once
// Engram metadata of a loaded V4.1 model: the tokenizer's compressed id space, the
// hashed n-gram layout of every Engram table and the V4.1 cache-sharing topology that
// travels with it. Empty for V4.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml.h"

namespace vxg_dsv41 {

struct engram_data {
    struct layer_layout {
        int32_t layer = 0;
        int64_t rows = 0;                   // rows of the layer's table
        std::vector<uint64_t> multipliers;  // one per n-gram order 1..n
        std::vector<uint32_t> primes;       // (n-1)*H bucket sizes, order-major
        std::vector<uint64_t> offsets;      // (n-1)*H bucket starts, same indexing
    };

    uint32_t n_tokens = 0;
    uint32_t n_compressed = 0;
    int32_t pad_id = 0;
    uint32_t max_ngram = 0;
    uint32_t head_count = 0;
    uint32_t key_length = 0;
    uint64_t tokenizer_hash = 0;
    int32_t candidate_source = -1;
    int32_t candidate_top_k = 0;
    int32_t candidate_block_size = 0;
    std::vector<int32_t> cache_source_layers;
    std::vector<int32_t> indexer_source_layers;
    std::vector<uint32_t> token_map;
    std::vector<layer_layout> layers;

    // Throws a runtime error naming the first inconsistency against a vocabulary size.
    void validate(uint32_t vocab) const;

    // Row ids of every Engram layer for count tokens at positions start.., layer-major,
    // then token, n-gram order 2..n, hash head. Negative tokens are pad positions. The
    // history gets the tokens' compressed ids and is cut to start + count; a failing call
    // changes nothing.
    std::vector<int32_t> hash_tokens(const int32_t* tokens, size_t count, size_t start,
                                     std::vector<int32_t>& history) const;

    // How a table's rows become floats: its element type and ggml's conversion (null
    // when the type has none).
    struct row_format {
        ggml_type type = GGML_TYPE_F32;
        ggml_to_float_t to_float = nullptr;
    };
    // The gather of one Engram layer for `count` tokens: job(j) writes the key_length
    // floats of row ids[j] at staging + j * key_length, for j below count * lookups per
    // token. Throws a runtime error when the table does not match the layout or an id
    // lies outside it.
    std::function<void(size_t)> prepare_lookup(size_t layer, const void* data, size_t row_stride, int64_t rows,
                                               const int32_t* ids, int64_t count, float* staging,
                                               row_format format) const;
};

}  // namespace vxg_dsv41
