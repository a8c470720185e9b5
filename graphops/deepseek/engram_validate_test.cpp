/*
 * Applies one small change at a time to a valid record and checks which message validate throws,
 * or that it throws none. Each row works on a fresh record, so no change carries over to the next.
 * Because validate stops at the first broken rule, a row has to leave the earlier checks passing
 * for its own rule to be the one reported.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "deepseek/engram_data.h"

namespace vxg_dsv41 {
namespace {

// n = 3, H = 2, one layer of 36 rows in buckets 5, 7, 11, 13; ten tokens onto ten ids.
engram_data valid_record() {
    engram_data e;
    e.n_tokens = 10;
    e.n_compressed = 10;
    e.pad_id = 0;
    e.max_ngram = 3;
    e.head_count = 2;
    e.key_length = 4;
    e.cache_source_layers = {0, 2};
    e.indexer_source_layers = {0};
    // Token t gets id 9 - t, so each id is used exactly once. Token 5 is the only holder of id 4:
    // setting it to 3 keeps all values in range and leaves id 4 unused.
    for (uint32_t t = 0; t < 10; ++t) e.token_map.push_back(9 - t);
    engram_data::layer_layout l;
    l.layer = 1;
    l.rows = 36;
    l.multipliers = {3, 5, 7};
    l.primes = {5, 7, 11, 13};
    // Each offset is the sum of the primes before it: 5, 5 + 7 = 12, 12 + 11 = 23. Adding the last
    // 13 gives the 36 rows.
    l.offsets = {0, 5, 12, 23};
    e.layers.push_back(l);
    return e;
}

TEST(EngramValidate, NamesTheFirstInconsistency) {
    // Messages that several rows share. They are compared whole, so rewording one in validate
    // means changing it here too.
    const char* dims = "DeepSeek V4.1 GGUF Engram metadata has invalid dimensions";
    const char* sources = "Invalid DeepSeek V4.1 shared-cache source layers";
    const char* table = "Invalid DeepSeek V4.1 Engram table dimensions";
    const char* mult = "Invalid DeepSeek V4.1 Engram hash multiplier";
    const char* layout = "Invalid DeepSeek V4.1 Engram bucket layout";
    struct Row {
        const char* what;
        std::function<void(engram_data&)> damage;
        const char* error;  // null: valid
    };
    // (2^63 - 1) / 10 is even: its odd neighbours are the last multiplier allowed for ten
    // ids and the first refused.
    const Row rows[] = {
        {"the record", [](engram_data&) {}, nullptr},
        {"offsets 0, 5, 13, 24", [](engram_data& e) { e.layers[0].offsets = {0, 5, 13, 24}; }, layout},
        {"37 rows", [](engram_data& e) { e.layers[0].rows = 37; },
         "DeepSeek V4.1 Engram bucket sizes do not match table rows"},
        {"a bucket of 1", [](engram_data& e) {
             // The sizes still add up to 36 and the offsets still match them, so only the minimum
             // bucket size of 2 can refuse this record.
             e.layers[0].primes = {5, 7, 1, 23};
             e.layers[0].offsets = {0, 5, 12, 13};
         }, layout},
        {"an even multiplier", [](engram_data& e) { e.layers[0].multipliers[1] = 4; }, mult},
        {"a multiplier whose products pass 2^63",
         [](engram_data& e) { e.layers[0].multipliers[2] = uint64_t(INT64_MAX) / 10 + 1; }, mult},
        {"the largest multiplier", [](engram_data& e) { e.layers[0].multipliers[2] = uint64_t(INT64_MAX) / 10 - 1; },
         nullptr},
        {"a map missing id 4", [](engram_data& e) { e.token_map[5] = 3; },
         "DeepSeek V4.1 compressed token map has missing ids"},
        {"a map value at the id count", [](engram_data& e) { e.token_map[0] = 10; },
         "DeepSeek V4.1 compressed token id is out of bounds"},
        {"a negative map value", [](engram_data& e) { e.token_map[0] = 0x80000000u; },
         "DeepSeek V4.1 compressed token id is out of bounds"},
        {"a short map", [](engram_data& e) { e.token_map.pop_back(); },
         "DeepSeek V4.1 GGUF Engram token map does not match the tokenizer vocabulary"},
        {"a negative pad", [](engram_data& e) { e.pad_id = -1; }, dims},
        {"pad at the id count", [](engram_data& e) { e.pad_id = 10; }, dims},
        {"another vocabulary", [](engram_data& e) { e.n_tokens = 11; }, dims},
        {"n = 1", [](engram_data& e) { e.max_ngram = 1; }, dims},
        {"no head", [](engram_data& e) { e.head_count = 0; }, dims},
        {"no layer", [](engram_data& e) { e.layers.clear(); }, dims},
        {"no cache source", [](engram_data& e) { e.cache_source_layers.clear(); }, dims},
        {"a candidate without top-k", [](engram_data& e) { e.candidate_source = 0; }, dims},
        {"a candidate", [](engram_data& e) {
             // A source of 0 or more makes both sizes below mandatory, and they only have to be
             // positive.
             e.candidate_source = 0;
             e.candidate_top_k = 8;
             e.candidate_block_size = 4;
         }, nullptr},
        {"sources repeated", [](engram_data& e) { e.cache_source_layers = {2, 2}; }, sources},
        {"a negative indexer source", [](engram_data& e) { e.indexer_source_layers = {-1, 0}; }, sources},
        {"too few primes", [](engram_data& e) { e.layers[0].primes.pop_back(); }, table},
        {"rows past int32", [](engram_data& e) { e.layers[0].rows = int64_t(1) << 31; }, table},
        {"layers not ascending", [](engram_data& e) { e.layers.push_back(e.layers[0]); }, table},
    };
    for (const Row& row : rows) {
        engram_data e = valid_record();
        row.damage(e);
        try {
            // The vocabulary stays at 10 for all rows; a mismatch is made by changing the record
            // instead.
            e.validate(10);
            EXPECT_EQ(row.error, nullptr) << row.what << " was accepted";
        } catch (const std::runtime_error& ex) {
            // No message from validate reads "(valid)", so a row meant to pass fails here and
            // shows the text that was thrown.
            EXPECT_STREQ(ex.what(), row.error ? row.error : "(valid)") << row.what;
        }
    }
}

}  // namespace
}  // namespace vxg_dsv41
