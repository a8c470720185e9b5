/*
 * Writes kits to a temporary directory and reads them back through the gguf library, so the checks
 * cover the finished files and not only the kit's own records. Meta gives access to keys, and
 * shapes_of collects tensor dimensions and types; both load metadata without tensor data. Expected
 * shapes are worked out from the configuration again, so a change of defaults does not break them,
 * while layer numbers and ratios are tied to dsv4_tiny_config. The last test needs no file and
 * pins the tokenizer fingerprint to hand-computed cases.
 */
#include "testing/dsv4_kit.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace vxg_test {
namespace {

// Owns the gguf context of one file and frees it at the end of the scope, so strings fetched
// through g are valid only while the Meta lives. g stays null when the file cannot be read; the
// tests assert on it before using the getters.
struct Meta {
    gguf_context* g = nullptr;
    explicit Meta(const std::string& path) {
        gguf_init_params p{true, nullptr};
        g = gguf_init_from_file(path.c_str(), p);
    }
    ~Meta() {
        if (g) gguf_free(g);
    }
    // Gives -1 for an absent key, which the tests use to check absence. The value getters below
    // need a key that exists.
    int64_t key(const std::string& k) const { return gguf_find_key(g, k.c_str()); }
    uint32_t u32(const std::string& k) const { return gguf_get_val_u32(g, key(k)); }
    // Copies the elements out, so the vector may outlive the context. The cast trusts the caller:
    // the array must really hold 64-bit values, as the multipliers and offsets do.
    std::vector<uint64_t> u64s(const std::string& k) const {
        const int64_t id = key(k);
        const auto* p = static_cast<const uint64_t*>(gguf_get_arr_data(g, id));
        return std::vector<uint64_t>(p, p + gguf_get_arr_n(g, id));
    }
    std::vector<uint32_t> u32s(const std::string& k) const {
        const int64_t id = key(k);
        const auto* p = static_cast<const uint32_t*>(gguf_get_arr_data(g, id));
        return std::vector<uint32_t>(p, p + gguf_get_arr_n(g, id));
    }
};

// Tensor name -> dimensions of a file, read through a metadata-only ggml context.
std::map<std::string, std::vector<int64_t>> shapes_of(const std::string& path,
                                                      std::map<std::string, ggml_type>* types = nullptr) {
    ggml_context* ctx = nullptr;
    // The first field asks for no tensor data; the second makes the library create a ggml context
    // with one tensor header per entry.
    gguf_init_params p{true, &ctx};
    gguf_context* g = gguf_init_from_file(path.c_str(), p);
    std::map<std::string, std::vector<int64_t>> out;
    // An unreadable file yields an empty map, so a later at() throws and the test fails instead of
    // passing unnoticed.
    if (!g) return out;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        // All four dimensions are kept, and ggml fills unused ones with 1. Expected shapes must be
        // padded the same way: a vector of 4 reads as {4, 1, 1, 1}.
        out[t->name] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
        if (types) (*types)[t->name] = t->type;
    }
    // The tensor context is separate from the gguf one and must be freed as well; names and sizes
    // have been copied by then.
    ggml_free(ctx);
    gguf_free(g);
    return out;
}

TEST(Dsv4Kit, V4ModelCarriesItsHyperParametersAndTheTensorsOfEachCompressionRatio) {
    TempDir dir;
    const Dsv4KitConfig c = dsv4_tiny_config(false);
    const std::vector<std::string> paths = write_gguf_shards(make_dsv4_kit(c), dir.path(), "v4", 1);
    // Comparing the whole list shows that a single file keeps the plain name without a shard
    // number, and guards the paths[0] below.
    ASSERT_EQ(paths, std::vector<std::string>{dir.file("v4.gguf")});
    Meta m(paths[0]);
    ASSERT_NE(m.g, nullptr);
    EXPECT_STREQ(gguf_get_val_str(m.g, m.key("general.architecture")), "deepseek4");
    EXPECT_EQ(m.u32("deepseek4.block_count"), 3u);
    // The value types are checked as well as the presence of the keys, because a reader asks for a
    // key by its exact type.
    EXPECT_EQ(gguf_get_kv_type(m.g, m.key("deepseek4.expert_weights_norm")), GGUF_TYPE_BOOL);
    EXPECT_EQ(gguf_get_kv_type(m.g, m.key("deepseek4.attention.layer_norm_rms_epsilon")), GGUF_TYPE_FLOAT32);
    const int64_t ratios = m.key("deepseek4.attention.compress_ratios");
    ASSERT_EQ(gguf_get_arr_type(m.g, ratios), GGUF_TYPE_INT32);
    EXPECT_EQ(gguf_get_arr_n(m.g, ratios), 3u);
    // An unsplit file must not carry split keys.
    EXPECT_EQ(m.key("split.count"), -1);

    const auto s = shapes_of(paths[0]);
    const int64_t E = c.n_embd, C = c.n_hc;
    EXPECT_EQ(s.at("token_embd.weight"), (std::vector<int64_t>{E, c.n_vocab, 1, 1}));
    EXPECT_EQ(s.at("output_hc_fn.weight"), (std::vector<int64_t>{E * C, C, 1, 1}));
    // 2 * 32 / 2 = 32 in and 2 * 16 = 32 out; the formulas are kept because the numbers alone
    // would not show swapped axes.
    EXPECT_EQ(s.at("blk.0.attn_output_a.weight"),
              (std::vector<int64_t>{c.n_head * c.head_dim / c.n_out_group, c.n_out_group * c.o_lora_rank, 1, 1}));
    EXPECT_EQ(s.at("blk.1.ffn_down_exps.weight"), (std::vector<int64_t>{c.n_ff_exp, E, c.n_expert, 1}));
    EXPECT_EQ(s.at("blk.0.ffn_gate_tid2eid.weight"), (std::vector<int64_t>{c.n_expert_used, c.n_vocab, 1, 1}));
    // Ratio 0: no compressor; 4: compressor and indexer; 128: compressor only.
    EXPECT_EQ(s.count("blk.0.attn_compressor_kv.weight"), 0u);
    // Ratio 4 has a compressor of 2 * 32 = 64, and ratio 128 below has one of 32, so the pair pins
    // the width rule in make_dsv4_kit.
    EXPECT_EQ(s.at("blk.1.attn_compressor_kv.weight"), (std::vector<int64_t>{E, 2 * c.head_dim, 1, 1}));
    EXPECT_EQ(s.count("blk.1.indexer_compressor_ape.weight"), 1u);
    EXPECT_EQ(s.at("blk.2.attn_compressor_kv.weight"), (std::vector<int64_t>{E, c.head_dim, 1, 1}));
    EXPECT_EQ(s.count("blk.2.indexer.attn_q_b.weight"), 0u);
    // Hash-routed layers have no router bias, the others no hash table.
    EXPECT_EQ(s.count("blk.0.exp_probs_b.bias"), 0u);
    EXPECT_EQ(s.count("blk.1.ffn_gate_tid2eid.weight"), 0u);
}

// Checks that the Engram arrays, the table's shape and the token map agree with one another, then
// which layers own compressor and indexer tensors.
TEST(Dsv4Kit, V41ModelCarriesAConsistentEngramLayoutAndSharingTopology) {
    TempDir dir;
    const Dsv4KitConfig c = dsv4_tiny_config(true);
    const std::vector<std::string> paths = write_gguf_shards(make_dsv4_kit(c), dir.path(), "v41", 1);
    ASSERT_EQ(paths.size(), 1u);
    Meta m(paths[0]);
    ASSERT_NE(m.g, nullptr);
    EXPECT_STREQ(gguf_get_val_str(m.g, m.key("general.architecture")), "deepseek41");
    EXPECT_EQ(m.u32("deepseek41.block_count"), 4u);
    const int64_t tok = m.key("tokenizer.ggml.tokens");
    ASSERT_EQ(gguf_get_arr_type(m.g, tok), GGUF_TYPE_STRING);
    // The token map is indexed by token, so the token list must have exactly one string per
    // vocabulary entry.
    EXPECT_EQ(gguf_get_arr_n(m.g, tok), size_t(c.n_vocab));

    const auto s = shapes_of(paths[0]);
    const size_t n = size_t(c.engram_max_ngram), H = size_t(c.engram_head_count);
    const std::vector<uint32_t> ids = m.u32s("deepseek41.engram.layer_ids");
    const std::vector<uint32_t> primes = m.u32s("deepseek41.engram.primes");
    const std::vector<uint64_t> offsets = m.u64s("deepseek41.engram.offsets");
    const std::vector<uint64_t> mult = m.u64s("deepseek41.engram.multipliers");
    // The list holds layer number 1, while its slice in the arrays below is at position 0.
    ASSERT_EQ(ids, std::vector<uint32_t>{1});
    ASSERT_EQ(mult.size(), n * ids.size());
    ASSERT_EQ(primes.size(), (n - 1) * H * ids.size());
    // The sizes are asserted before the loop below, which indexes both arrays with one counter.
    ASSERT_EQ(offsets.size(), primes.size());
    // Odd multipliers are a property of the kit's formula, which ends in + 1 after a doubling.
    for (uint64_t x : mult) EXPECT_EQ(x % 2, 1u);
    // The buckets tile the table exactly.
    uint64_t sum = 0;
    // With one Engram layer the running sum never restarts: 5, 7, 11, 13 need offsets 0, 5, 12, 23
    // and leave sum at 36. A second layer in the configuration would need a reset here, as its
    // offsets start at 0 again.
    for (size_t i = 0; i < primes.size(); ++i) {
        EXPECT_GE(primes[i], 2u);
        EXPECT_EQ(offsets[i], sum);
        sum += primes[i];
    }
    // The final sum is the row count, so a gap, an overlap or a wrong table size shows up either
    // here or in the loop.
    EXPECT_EQ(s.at("blk.1.engram_embd.weight"), (std::vector<int64_t>{c.engram_key_length, int64_t(sum), 1, 1}));
    EXPECT_EQ(s.at("blk.1.engram_wkv.weight"),
              (std::vector<int64_t>{int64_t(H) * c.engram_key_length * int64_t(n - 1), c.n_embd * (c.n_hc + 1), 1, 1}));
    // Every compressed id occurs in the token map.
    const std::vector<uint32_t> map = m.u32s("deepseek41.engram.token_map");
    ASSERT_EQ(map.size(), size_t(c.n_vocab));
    // Holds because the 64 tokens outnumber the 48 compressed ids, so t % 48 takes each value at
    // least once.
    EXPECT_EQ(std::set<uint32_t>(map.begin(), map.end()).size(), size_t(c.engram_n_compressed));

    // Sources own their tensors; the sharing layer and the ratio-0 layer own none; a
    // ratio-1 source has no gate.
    EXPECT_EQ(s.count("blk.0.attn_compressor_kv.weight") + s.count("blk.1.attn_compressor_kv.weight"), 2u);
    EXPECT_EQ(s.count("blk.0.attn_compressor_gate.weight"), 0u);
    EXPECT_EQ(s.count("blk.1.attn_compressor_gate.weight"), 1u);
    // Layer 2 has ratio 2 like layer 1 but is in neither source list, so the ratio alone must not
    // give it tensors.
    EXPECT_EQ(s.count("blk.2.attn_compressor_kv.weight") + s.count("blk.2.indexer.attn_q_b.weight"), 0u);
    EXPECT_EQ(s.count("blk.3.indexer.attn_k.weight"), 0u);
    // The output hyper-connection and the positional table exist in V4 only.
    EXPECT_EQ(s.count("output_hc_fn.weight"), 0u);
    EXPECT_EQ(s.count("blk.0.attn_compressor_ape.weight"), 0u);
}

// Makes the same V4.1 model in three storage types, checks which tensors change type, and compares
// the rounded values with an F32 kit.
TEST(Dsv4Kit, RequestedTypesApplyToMatricesOnly) {
    TempDir dir;
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0}) {
        Dsv4KitConfig c = dsv4_tiny_config(true);
        c.matrix_type = type;
        const GgufKit kit = make_dsv4_kit(c);
        const std::string name = std::string("m-") + ggml_type_name(type);
        ASSERT_EQ(write_gguf_shards(kit, dir.path(), name, 1).size(), 1u);
        std::map<std::string, ggml_type> types;
        // Only the type map is wanted here; the returned shapes are dropped.
        shapes_of(dir.file(name + ".gguf"), &types);
        EXPECT_EQ(types.at("blk.0.attn_q_b.weight"), type);
        EXPECT_EQ(types.at("blk.1.ffn_gate_exps.weight"), type);
        EXPECT_EQ(types.at("token_embd.weight"), type);
        EXPECT_EQ(types.at("blk.0.attn_norm.weight"), GGML_TYPE_F32);
        // A two-dimensional table that is not a matrix in the kit's sense: it goes through vec and
        // ignores the request.
        EXPECT_EQ(types.at("blk.1.engram_embd.weight"), GGML_TYPE_F32);
        EXPECT_EQ(types.at("blk.0.ffn_gate_tid2eid.weight"), GGML_TYPE_I32);
        // The kept values are the rounded ones, near the F32 draw of the same seed.
        const GgufTensor* q = kit.find_tensor("blk.0.attn_q_b.weight");
        // Same seed and shapes, F32 throughout. The comparison relies on the type not changing
        // which values are drawn, only how they are rounded.
        const GgufKit plain = make_dsv4_kit(dsv4_tiny_config(true));
        const GgufTensor* f = plain.find_tensor("blk.0.attn_q_b.weight");
        double worst = 0;
        for (size_t i = 0; i < q->values.size(); ++i) worst = std::max(worst, std::abs(q->values[i] - f->values[i]));
        // Both bounds matter: a worst difference of 0 would mean that the kit kept unrounded
        // values, while a large one would mean that the two kits hold different draws. 5e-3 is
        // small next to the 0.3 scale of the matrices.
        EXPECT_GT(worst, 0.0) << ggml_type_name(type);
        EXPECT_LT(worst, 5e-3) << ggml_type_name(type);
    }
}

// Splits a V4 model in three and checks names, split keys and that the shards divide the tensors
// without loss or repetition.
TEST(Dsv4Kit, ShardsAreNamedInOrderAndTogetherHoldTheModel) {
    TempDir dir;
    const GgufKit kit = make_dsv4_kit(dsv4_tiny_config(false));
    const std::vector<std::string> paths = write_gguf_shards(kit, dir.path(), "model", 3);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], dir.file("model-00001-of-00003.gguf"));
    EXPECT_EQ(paths[2], dir.file("model-00003-of-00003.gguf"));
    std::set<std::string> names;
    for (size_t k = 0; k < paths.size(); ++k) {
        Meta m(paths[k]);
        ASSERT_NE(m.g, nullptr) << paths[k];
        // The stored number starts at 0 and the file name at 1, so shard 0 is the file
        // model-00001-of-00003.gguf.
        EXPECT_EQ(gguf_get_val_u16(m.g, m.key("split.no")), k);
        EXPECT_EQ(gguf_get_val_u16(m.g, m.key("split.count")), 3);
        // Every shard states the total of the whole model, not the number of its own tensors.
        EXPECT_EQ(gguf_get_val_i32(m.g, m.key("split.tensors.count")), int32_t(kit.tensors().size()));
        // The comparison of two booleans covers both sides: the first shard must have the model's
        // keys, and the others must not.
        EXPECT_EQ(m.key("deepseek4.block_count") >= 0, k == 0) << paths[k];
        EXPECT_GT(gguf_get_n_tensors(m.g), 0);
        // insert reports false for a name already seen, so a tensor stored in two shards fails
        // here; together with the final count this proves that each tensor is stored exactly once.
        for (const auto& kv : shapes_of(paths[k])) EXPECT_TRUE(names.insert(kv.first).second) << kv.first;
    }
    EXPECT_EQ(names.size(), kit.tensors().size());
}

TEST(Dsv4Kit, DrafterAndVisionCompanionCarryTheirKeysAndTensors) {
    TempDir dir;
    for (bool v41 : {false, true}) {
        const Dsv4KitConfig c = dsv4_tiny_config(v41);
        const std::string stem = v41 ? "draft41" : "draft4";
        ASSERT_EQ(write_gguf_shards(make_dspark_kit(c), dir.path(), stem, 1).size(), 1u);
        Meta m(dir.file(stem + ".gguf"));
        ASSERT_NE(m.g, nullptr);
        EXPECT_STREQ(gguf_get_val_str(m.g, m.key("general.architecture")),
                     v41 ? "deepseek41-dspark" : "deepseek4-dspark");
        EXPECT_EQ(m.u32("dspark.block_size"), uint32_t(c.dspark_block_size));
        EXPECT_EQ(m.u32("dspark.noise_token_id"), uint32_t(c.n_vocab - 1));
        const auto s = shapes_of(dir.file(stem + ".gguf"));
        const int64_t E = c.n_embd, T = int64_t(c.dspark_target_layers.size());
        // One row spans the states of both target layers, 32 * 2 = 64. The tiny configurations
        // have a single drafter stage, so first-stage and last-stage tensors both appear under
        // "mtp.0.".
        EXPECT_EQ(s.at("mtp.0.main_proj.weight"), (std::vector<int64_t>{E * T, E, 1, 1}));
        EXPECT_EQ(s.at("mtp.0.markov_head.markov_w1.weight"),
                  (std::vector<int64_t>{c.dspark_markov_rank, c.n_vocab, 1, 1}));
        // 32 + 8 = 40 values, a one-dimensional tensor that ggml pads with ones.
        EXPECT_EQ(s.at("mtp.0.confidence_head.proj.weight"), (std::vector<int64_t>{E + c.dspark_markov_rank, 1, 1, 1}));
        EXPECT_EQ(s.at("mtp.0.exp_probs_b.bias"), (std::vector<int64_t>{c.n_expert, 1, 1, 1}));
        // Only the V4 drafter ends in a hyper-connection head.
        EXPECT_EQ(s.count("mtp.0.hc_head_fn.weight"), v41 ? 0u : 1u);
    }

    Dsv4KitConfig c = dsv4_tiny_config(true);
    // BF16 is the one type besides F32 that the vision kit honours; another request would leave
    // its matrices F32 and fail the type check below.
    c.matrix_type = GGML_TYPE_BF16;
    ASSERT_EQ(write_gguf_shards(make_dsv41_vision_kit(c), dir.path(), "vision", 1).size(), 1u);
    Meta m(dir.file("vision.gguf"));
    ASSERT_NE(m.g, nullptr);
    EXPECT_STREQ(gguf_get_val_str(m.g, m.key("general.architecture")), "deepseek41_vision");
    EXPECT_EQ(m.u32("deepseek41.vision.hidden_size"), uint32_t(c.vision_width));
    EXPECT_EQ(gguf_get_kv_type(m.g, m.key("deepseek41.vision.rope_theta")), GGUF_TYPE_FLOAT32);
    ASSERT_EQ(gguf_get_kv_type(m.g, m.key("deepseek41.tokenizer_hash")), GGUF_TYPE_UINT64);
    // Recomputed from the same configuration, which is how a companion can be matched to its
    // model's tokenizer.
    EXPECT_EQ(gguf_get_val_u64(m.g, m.key("deepseek41.tokenizer_hash")), tokenizer_fingerprint(dsv4_kit_tokens(c)));
    std::map<std::string, ggml_type> types;
    const auto s = shapes_of(dir.file("vision.gguf"), &types);
    const int64_t W = c.vision_width;
    EXPECT_EQ(s.at("vision.blocks.0.attn.wqkv.weight"), (std::vector<int64_t>{W, 3 * W, 1, 1}));
    EXPECT_EQ(types.at("vision.blocks.0.attn.wqkv.weight"), GGML_TYPE_BF16);
    // 16 * 2 * 2 = 64 in, the width of a joined 2 by 2 group of patches.
    EXPECT_EQ(s.at("aligner.w1.weight"),
              (std::vector<int64_t>{W * c.vision_downsample * c.vision_downsample, c.n_embd, 1, 1}));
    // Layer 3 is the last of the four language layers, while the vision tower has only one, so
    // this shows which count the biases follow.
    EXPECT_EQ(s.at("layers.3.ffn.gate.bias_vl"), (std::vector<int64_t>{c.n_expert, 1, 1, 1}));
    EXPECT_EQ(s.at("image_newline"), (std::vector<int64_t>{c.n_embd, 1, 1, 1}));
}

TEST(Dsv4Kit, TokenizerFingerprintFeedsEachLengthBeforeItsBytes) {
    // FNV-1a's offset basis for no tokens; moving a byte across a token boundary changes it.
    EXPECT_EQ(tokenizer_fingerprint({}), 14695981039346656037ull);
    // Both lists spell "abc"; only the length fed before each token tells them apart.
    EXPECT_NE(tokenizer_fingerprint({"ab", "c"}), tokenizer_fingerprint({"a", "bc"}));
    // One empty token is eight zero bytes.
    uint64_t h = 14695981039346656037ull;
    // XOR with a zero byte changes nothing, so each of the eight length bytes leaves just the
    // multiplication. An empty token therefore differs from having no token.
    for (int i = 0; i < 8; ++i) h = h * 1099511628211ull;
    EXPECT_EQ(tokenizer_fingerprint({""}), h);
}

}  // namespace
}  // namespace vxg_test
