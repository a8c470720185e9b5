/*
 * Runs the loader on small generated GGUF files. Each kit is built from a config, optionally
 * edited, written to a temporary directory and reopened, so the loader reads real GGUF data, while
 * the tensor dimensions come from the kit itself. The first tests compare loaded values with the
 * config and with worked results. The later ones damage a kit in one place and compare the full
 * error text.
 */
#include "deepseek/engram_metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/dsv4_gguf_open.h"
#include "testing/dsv4_kit.h"
#include "testing/temp_dir.h"

namespace vxg_dsv41 {
namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::GgufKit;
using vxg_test::GgufValue;

// Loads the kit's keys with its tensors as the dimension lookup.
engram_data load(const GgufKit& kit) {
    vxg_test::TempDir dir;
    // Setup failures throw logic_error, which the tests' handlers for runtime_error do not catch,
    // so a broken kit is not mistaken for a rejected file.
    if (!kit.write_subset(dir.file("m.gguf"), {})) throw std::logic_error("write");
    vxg_dsv4::gguf_file f(dir.file("m.gguf").c_str());
    if (!f) throw std::logic_error("open");
    std::map<std::string, std::array<int64_t, 4>> dims;
    for (const auto& t : kit.tensors()) dims[t.name] = {t.ne[0], t.ne[1], t.ne[2], t.ne[3]};
    return load_engram_gguf(f.gguf(), [&](const std::string& name) -> std::optional<std::array<int64_t, 4>> {
        const auto it = dims.find(name);
        // The loader takes an empty result as an absent tensor, which is how a dropped tensor
        // shows up in these tests.
        if (it == dims.end()) return std::nullopt;
        return it->second;
    });
}

GgufKit v41_kit(const std::function<void(Dsv4KitConfig&)>& config = {}) {
    Dsv4KitConfig c = vxg_test::dsv4_tiny_config(true);
    // The hook changes the config before the kit is built from it. Edits made on the returned kit
    // change just the one key or tensor they name.
    if (config) config(c);
    return vxg_test::make_dsv4_kit(c);
}

TEST(EngramLoad, ReadsTheKitsLayoutTopologyAndFingerprint) {
    const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(true);
    const engram_data e = load(vxg_test::make_dsv4_kit(c));
    EXPECT_EQ(e.n_tokens, uint32_t(c.n_vocab));
    EXPECT_EQ(e.n_compressed, uint32_t(c.engram_n_compressed));
    EXPECT_EQ(e.tokenizer_hash, vxg_test::tokenizer_fingerprint(vxg_test::dsv4_kit_tokens(c)));
    EXPECT_EQ(e.max_ngram, uint32_t(c.engram_max_ngram));
    EXPECT_EQ(e.head_count, uint32_t(c.engram_head_count));
    EXPECT_EQ(e.key_length, uint32_t(c.engram_key_length));
    EXPECT_EQ(e.cache_source_layers, c.cache_source_layers);
    EXPECT_EQ(e.indexer_source_layers, c.indexer_source_layers);
    // Block 0 owns an indexer at ratio 1: the default candidate, with the default sizes.
    EXPECT_EQ(e.candidate_source, 0);
    EXPECT_EQ(e.candidate_top_k, 2048);
    EXPECT_EQ(e.candidate_block_size, 8);
    ASSERT_EQ(e.layers.size(), 1u);
    EXPECT_EQ(e.layers[0].layer, 1);
    const std::vector<uint32_t> primes = vxg_test::dsv4_kit_engram_primes(c, 0);
    EXPECT_EQ(e.layers[0].primes, primes);
    // The table must have exactly as many rows as its bucket sizes add up to.
    uint64_t rows = 0;
    for (const uint32_t p : primes) rows += p;
    EXPECT_EQ(uint64_t(e.layers[0].rows), rows);
    EXPECT_EQ(e.layers[0].multipliers.size(), size_t(c.engram_max_ngram));
    EXPECT_EQ(e.token_map.size(), size_t(c.n_vocab));
}

TEST(EngramLoad, TheFingerprintFeedsEachLengthBeforeItsBytes) {
    // The vocabulary is cut to two first, because the loader requires the token embedding to have
    // one row for each of the two tokens set below.
    GgufKit kit = v41_kit([](Dsv4KitConfig& c) {
        c.n_vocab = 2;
        c.engram_n_compressed = 2;
    });
    kit.set_arr_str("tokenizer.ggml.tokens", {"a", "bc"});
    // FNV-1a over 01 00 00 00 00 00 00 00 'a' 02 00 00 00 00 00 00 00 'b' 'c'.
    EXPECT_EQ(load(kit).tokenizer_hash, 0xba1e1f0e0704d8eaull);
}

TEST(EngramLoad, WithoutARatioOneIndexerThereIsNoCandidate) {
    // No ratio is 1, so no indexer qualifies as the default. The source stays -1 and the loader
    // skips both sizes, leaving them at 0.
    const engram_data e = load(v41_kit([](Dsv4KitConfig& c) { c.compress_ratios = {2, 2, 2, 0}; }));
    EXPECT_EQ(e.candidate_source, -1);
    EXPECT_EQ(e.candidate_top_k, 0);
    EXPECT_EQ(e.candidate_block_size, 0);
}

TEST(EngramLoad, AnExplicitCandidateTakesItsSizes) {
    GgufKit kit = v41_kit();
    // Block 0 would be the default, so getting 1 back shows that the key overrides it. The block
    // size is not set here and keeps its default.
    kit.set_i32("deepseek41.attention.indexer.candidate_source_layer", 1);
    kit.set_u32("deepseek41.attention.indexer.candidate_top_k", 16);
    const engram_data e = load(kit);
    EXPECT_EQ(e.candidate_source, 1);
    EXPECT_EQ(e.candidate_top_k, 16);
    EXPECT_EQ(e.candidate_block_size, 8);
}

// A long double carries the value for any numeric type. 2^63, used below, is a power of two and so
// is held exactly.
GgufValue scalar(gguf_type t, long double v) {
    GgufValue g;
    g.type = g.elem = t;
    g.numbers = {v};
    return g;
}

TEST(EngramLoad, EveryProblemNamesItsSubject) {
    const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(true);
    const std::string embd = "blk.1.engram_embd.weight";
    // One case: damage edits a fresh kit, and subject is the text expected after the common
    // prefix. Where several checks could reject a kit, the subject shows which one came first.
    struct Row {
        std::function<void(GgufKit&)> damage;
        const char* subject;
    };
    // The pad_id and key_length rows reach different checks. FLOAT32 and UINT16 are types read_int
    // does not take, and 2^63 does not fit its int64 result; -1 and 2^32 do fit and fail in
    // read_u32. The kit has one Engram layer with n = 3 and H = 2, so it needs three multipliers:
    // two fail the joint length check, while four exceed the read limit and name their own key. It
    // has four blocks, which makes layer 4 the first invalid one and three ratios one too few.
    const Row rows[] = {
        {[](GgufKit& k) { k.drop_key("tokenizer.ggml.tokens"); }, "tokenizer.ggml.tokens"},
        {[](GgufKit& k) { k.set_arr_u32("tokenizer.ggml.tokens", {1, 2}); }, "tokenizer.ggml.tokens"},
        {[](GgufKit& k) { k.set_arr_str("tokenizer.ggml.tokens", {}); }, "tokenizer.ggml.tokens"},
        {[](GgufKit& k) { k.reshape_tensor("token_embd.weight", {32, 65}); },
         "token embedding vocabulary does not match tokenizer"},
        {[](GgufKit& k) { k.drop_tensor("token_embd.weight"); }, "token embedding vocabulary does not match tokenizer"},
        {[](GgufKit& k) { k.drop_key("deepseek41.engram.pad_id"); }, "deepseek41.engram.pad_id"},
        {[](GgufKit& k) { k.retype_key("deepseek41.engram.pad_id", GGUF_TYPE_FLOAT32); }, "deepseek41.engram.pad_id"},
        {[](GgufKit& k) { k.retype_key("deepseek41.engram.pad_id", GGUF_TYPE_UINT16); }, "deepseek41.engram.pad_id"},
        {[](GgufKit& k) { k.set_value("deepseek41.engram.pad_id", scalar(GGUF_TYPE_UINT64, 9223372036854775808.0L)); },
         "deepseek41.engram.pad_id"},
        {[](GgufKit& k) { k.set_i64("deepseek41.engram.key_length", -1); }, "deepseek41.engram.key_length"},
        {[](GgufKit& k) { k.set_u64("deepseek41.engram.key_length", 4294967296ull); }, "deepseek41.engram.key_length"},
        {[](GgufKit& k) { k.set_u32("deepseek41.engram.max_ngram_size", 1); }, "deepseek41.engram dimensions"},
        {[](GgufKit& k) { k.set_u32("deepseek41.engram.head_count", 129); }, "deepseek41.engram dimensions"},
        {[](GgufKit& k) { k.set_arr_u32("deepseek41.engram.layer_ids", {}); }, "deepseek41.engram.layer_ids"},
        {[](GgufKit& k) { k.set_arr_f32("deepseek41.engram.layer_ids", {1.0f}); }, "deepseek41.engram.layer_ids"},
        {[](GgufKit& k) { k.set_arr_i32("deepseek41.engram.layer_ids", {-1}); }, "deepseek41.engram.layer_ids"},
        {[](GgufKit& k) { k.set_arr_u64("deepseek41.engram.multipliers", {1, 3}); },
         "deepseek41.engram flattened array lengths"},
        {[](GgufKit& k) { k.set_arr_u64("deepseek41.engram.multipliers", {1, 3, 5, 7}); },
         "deepseek41.engram.multipliers"},
        {[](GgufKit& k) { k.set_arr_u32("deepseek41.engram.token_map", std::vector<uint32_t>(64, 64)); },
         "deepseek41.engram.token_map"},
        {[](GgufKit& k) { k.set_u32("deepseek41.block_count", 129); }, "deepseek41.block_count"},
        {[](GgufKit& k) { k.drop_key("deepseek41.block_count"); }, "deepseek41.block_count"},
        {[](GgufKit& k) { k.set_arr_u32("deepseek41.engram.layer_ids", {4}); }, "deepseek41.engram.layer_ids"},
        {[&](GgufKit& k) { k.reshape_tensor(embd, {8, 20}); }, "Engram embedding tensor dimensions at layer 1"},
        {[&](GgufKit& k) { k.reshape_tensor(embd, {16, 20, 2}); }, "Engram embedding tensor dimensions at layer 1"},
        {[&](GgufKit& k) { k.drop_tensor(embd); }, "Engram embedding tensor dimensions at layer 1"},
        {[](GgufKit& k) { k.set_arr_u64("deepseek41.engram.primes", {4294967296ull, 7, 11, 13}); },
         "deepseek41.engram.primes"},
        {[](GgufKit& k) { k.set_arr_i32("deepseek41.attention.compress_ratios", {1, 2, 2}); },
         "deepseek41.attention.compress_ratios"},
        {[](GgufKit& k) { k.add_tensor("blk.2.engram_embd.weight", GGML_TYPE_F32, {16, 36}); },
         "Engram embedding tensor is absent from deepseek41.engram.layer_ids"},
        {[](GgufKit& k) { k.set_i32("deepseek41.attention.indexer.candidate_source_layer", 4); },
         "deepseek41.attention.indexer.candidate_source_layer"},
        {[](GgufKit& k) { k.set_i32("deepseek41.attention.indexer.candidate_source_layer", -2); },
         "deepseek41.attention.indexer.candidate_source_layer"},
        {[](GgufKit& k) { k.set_i32("deepseek41.attention.indexer.candidate_source_layer", 2); },
         "candidate source must own an indexer"},
    };
    for (const Row& row : rows) {
        // A new kit for each row keeps one row's damage from reaching the next.
        GgufKit kit = vxg_test::make_dsv4_kit(c);
        row.damage(kit);
        const std::string expected = std::string("Missing or invalid DeepSeek V4.1 GGUF metadata: ") + row.subject;
        try {
            load(kit);
            ADD_FAILURE() << "accepted: " << row.subject;
        } catch (const std::runtime_error& e) {
            // expected is a std::string, so this compares the text and not two pointers. The whole
            // message has to match, prefix included.
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST(EngramLoad, ValidationFailuresPassThrough) {
    GgufKit kit = v41_kit();
    std::vector<uint32_t> map(64);
    // Token 0 maps to 9 and the rest to 0 through 3. Each id is below the vocabulary size, so the
    // loader's own check passes and it derives n_compressed = 10. Ids 4 to 8 are used by no token,
    // and that is found only by validate.
    for (uint32_t t = 0; t < 64; ++t) map[t] = t == 0 ? 9 : t % 4;  // largest 9, no 4
    kit.set_arr_u32("deepseek41.engram.token_map", map);
    try {
        load(kit);
        ADD_FAILURE() << "accepted a map with a gap";
    } catch (const std::runtime_error& e) {
        // The text has no metadata prefix, because validate throws it and the loader lets it
        // through unchanged.
        EXPECT_STREQ(e.what(), "DeepSeek V4.1 compressed token map has missing ids");
    }
}

}  // namespace
}  // namespace vxg_dsv41
