/*
 * Checks the metadata readers against small model files built by a test kit, and the topology and
 * vocabulary steps against records made by hand. The hyper-parameter tests start from a tiny valid
 * configuration, damage one thing in it, write it to a temporary file and read it back through the
 * same two calls, architecture then hyper-parameters. The tests therefore see both the verdict and
 * the fields left in the model. Table-driven cases put values on either side of a limit, so that a
 * bound moved by one shows up.
 */
#include "deepseek/dsv4_metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/dsv4_gguf_open.h"
#include "testing/dsv4_kit.h"
#include "testing/temp_dir.h"

namespace vxg_dsv4 {
namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::GgufKit;

// Spelled out again instead of using kMetadataRefusal, so that a change to the text in the header
// makes these tests fail.
constexpr const char* kRefusal = "[dsv4] missing/invalid deepseek4 metadata\n";

// Writes the kit's metadata, reads architecture and hyper-parameters into m.
struct Read {
    bool ok = false;
    std::string refusal;
};

// Throws instead of asserting, because gtest's ASSERT macros need a function returning void. The
// architecture reader's exception also passes through to the caller.
Read read_kit(const GgufKit& kit, dsv4_model& m) {
    // Declared before the open file, so it is destroyed after it.
    vxg_test::TempDir dir;
    GgufKit meta = kit;
    // Only metadata is read here, so the tensors are left out of the file. The loop walks the
    // original kit while the copy shrinks, which keeps the iteration valid.
    for (const auto& t : kit.tensors()) meta.drop_tensor(t.name);
    if (!meta.write(dir.file("m.gguf"))) throw std::runtime_error("write");
    gguf_file f(dir.file("m.gguf").c_str());
    Read r;
    // Has to come before the hyper-parameters: it supplies the key prefix and sets the variant
    // flag their checks depend on.
    const std::string arch = dsv4_read_architecture(f.gguf(), m);
    r.ok = dsv4_read_hparams(f.gguf(), arch, m, r.refusal);
    return r;
}

// The caller supplies the model, so a test can plant old values in it beforehand and inspect it
// after a refusal. The damage step runs on the finished kit just before writing, and an empty
// function is skipped.
Read read_config(const Dsv4KitConfig& c, dsv4_model& m, const std::function<void(GgufKit&)>& damage = {}) {
    GgufKit kit = vxg_test::make_dsv4_kit(c);
    if (damage) damage(kit);
    return read_kit(kit, m);
}

TEST(Hparams, ReadsEveryFieldOfBothVariants) {
    for (const bool v41 : {false, true}) {
        Dsv4KitConfig c = vxg_test::dsv4_tiny_config(v41);
        c.rope_scaling_factor = 4.0f;
        c.n_ctx_orig = 4096;
        // The list needs at least one entry per layer. Four cover both variants, and the
        // three-layer V4 model shows that a spare entry is accepted.
        c.swiglu_clamp_exp = {7.0f, 8.0f, 9.0f, 10.0f};
        dsv4_model m;
        const Read r = read_config(c, m);
        ASSERT_TRUE(r.ok) << r.refusal;
        EXPECT_EQ(m.is_v41, v41);
        EXPECT_EQ(m.n_layer, c.n_layer);
        EXPECT_EQ(m.n_embd, c.n_embd);
        EXPECT_EQ(m.head_dim, c.head_dim);
        EXPECT_EQ(m.n_rot, c.n_rot);
        EXPECT_EQ(m.o_lora_rank, c.o_lora_rank);
        EXPECT_EQ(m.n_ff_exp, c.n_ff_exp);
        EXPECT_EQ(m.indexer_top_k, c.indexer_top_k);
        EXPECT_EQ(m.expert_weights_scale, c.expert_weights_scale);
        EXPECT_EQ(m.expert_weights_norm, c.expert_weights_norm);
        EXPECT_EQ(m.compress_ratios, c.compress_ratios);
        EXPECT_EQ(m.compress_rope_freq_base, c.compress_rope_freq_base);
        EXPECT_EQ(m.hc_sinkhorn_iters, c.hc_sinkhorn_iters);
        EXPECT_EQ(m.swiglu_clamp_exp, c.swiglu_clamp_exp);
        EXPECT_EQ(m.swiglu_clamp_shexp, c.swiglu_clamp_exp);  // absent: a copy
        // The file's factor of 4 is stored as its inverse, 1 / 4.
        EXPECT_FLOAT_EQ(m.rope_freq_scale, 0.25f);
        EXPECT_EQ(m.yarn_ext_factor, 1.0f);
        EXPECT_EQ(m.n_ctx_orig, 4096);
    }
}

TEST(Hparams, OptionalKeysTakeTheirDefaults) {
    dsv4_model m;
    // A value other than the default, so that the check for 1.0 below passes only if the reader
    // really writes the default. A fresh model would already hold 1.0.
    m.rope_freq_scale = 3.0f;
    const Read r = read_config(vxg_test::dsv4_tiny_config(false), m, [](GgufKit& k) {
        k.drop_key("deepseek4.rope.freq_base");
        // A factor of zero is present but must count as no scaling, which also avoids dividing by
        // it.
        k.set_f32("deepseek4.rope.scaling.factor", 0.0f);
    });
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(m.swiglu_clamp_exp.empty());
    EXPECT_TRUE(m.swiglu_clamp_shexp.empty());
    EXPECT_EQ(m.rope_freq_base, 10000.0f);
    EXPECT_EQ(m.rope_freq_scale, 1.0f);
    EXPECT_EQ(m.yarn_ext_factor, 0.0f);
    EXPECT_EQ(m.yarn_beta_fast, 32.0f);
    EXPECT_EQ(m.yarn_beta_slow, 1.0f);
}

TEST(Hparams, EveryRequiredKeyMissingRefusesTheLoadAndLaterKeysAreStillRead) {
    // Mirrors the reads that feed ok in dsv4_read_hparams. A newly required key has to be added
    // here too, or its absence goes untested.
    const std::vector<std::string> required = {
        "block_count", "embedding_length", "attention.head_count", "attention.key_length", "rope.dimension_count",
        "attention.q_lora_rank", "attention.output_group_count", "attention.output_lora_rank",
        "attention.sliding_window", "attention.layer_norm_rms_epsilon", "expert_count", "expert_used_count",
        "expert_shared_count", "expert_feed_forward_length", "expert_weights_scale", "expert_weights_norm",
        "hash_layer_count", "attention.indexer.head_count", "attention.indexer.key_length",
        "attention.indexer.top_k", "attention.compress_ratios", "attention.compress_rope_freq_base",
        "hyper_connection.count", "hyper_connection.sinkhorn_iterations", "hyper_connection.epsilon"};
    const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(false);
    for (const std::string& k : required) {
        dsv4_model m;
        // The assertion catches a name in the list that the kit does not have. On failure it
        // leaves only this lambda, not the test.
        const Read r = read_config(c, m, [&](GgufKit& kit) { ASSERT_TRUE(kit.drop_key("deepseek4." + k)); });
        EXPECT_FALSE(r.ok) << k;
        EXPECT_EQ(r.refusal, kRefusal) << k;
        // The epsilon is the last required key read, so finding its value shows that reading went
        // on past the missing one. It is exempt when it is itself the key dropped.
        if (k != "hyper_connection.epsilon") EXPECT_EQ(m.hc_eps, c.hc_eps) << k;
    }
}

TEST(Hparams, KeysOfTheWrongTypeCountAsMissing) {
    // The third entry is not a real key but a marker, which the lambda turns into retyping the
    // hyper-connection epsilon as an integer. Together the three cover an integer, a boolean and a
    // float read.
    for (const char* k : {"deepseek4.block_count", "deepseek4.expert_weights_norm", "deepseek4.hc_eps_as_int"}) {
        dsv4_model m;
        const std::string key = k;
        const Read r = read_config(vxg_test::dsv4_tiny_config(false), m, [&](GgufKit& kit) {
            if (key == "deepseek4.hc_eps_as_int")
                kit.retype_key("deepseek4.hyper_connection.epsilon", GGUF_TYPE_UINT32);
            else
                kit.retype_key(key, key == "deepseek4.block_count" ? GGUF_TYPE_FLOAT32 : GGUF_TYPE_UINT8);
        });
        EXPECT_FALSE(r.ok) << k;
        EXPECT_EQ(r.refusal, kRefusal) << k;
    }
}

TEST(Hparams, RefusesDimensionsNoGraphCanBeBuiltFrom) {
    // The tiny model: 3 layers, 2 heads of 32, rotary 8, indexer keys 32, 4 experts.
    using Ratios = std::vector<int32_t>;
    // An empty key changes no number, and its value is then ignored; an empty ratio list keeps the
    // tiny model's ratios.
    struct Row {
        const char* what;
        const char* key;
        uint32_t value;
        Ratios ratios;  // non-empty: replaces the compression ratios
        bool ok;
    };
    // Bounds follow from the tiny model. Three groups fail because they exceed the 2 heads, before
    // divisibility is looked at. A rotary width of 32 equals both key widths and passes, 34 is too
    // wide, and an indexer width of 6 falls below the rotary 8. Five experts used exceed the 4
    // present. Two ratios are too few for 3 layers, while a fourth ratio of 64 is refused although
    // no layer uses it.
    const Row rows[] = {
        {"the tiny model", "", 0, {}, true},
        {"three more ratios than layers", "", 0, {0, 4, 128, 0, 4, 128}, true},
        {"one ratio too few", "", 0, {0, 4}, false},
        {"no layers", "block_count", 0, {}, false},
        {"three streams", "hyper_connection.count", 3, {}, false},
        {"no Sinkhorn iteration", "hyper_connection.sinkhorn_iterations", 0, {}, false},
        {"Sinkhorn iterations of the checkpoints", "hyper_connection.sinkhorn_iterations", 20, {}, true},
        {"the most Sinkhorn iterations", "hyper_connection.sinkhorn_iterations", 0x7FFFFFFFu, {}, true},
        {"sliding window 0", "attention.sliding_window", 0, {}, true},
        {"the widest sliding window", "attention.sliding_window", 0x7FFFFFFFu, {}, true},
        {"negative sliding window", "attention.sliding_window", 0x80000000u, {}, false},
        {"hash layers past the layers", "hash_layer_count", 7, {}, true},
        {"no output group", "attention.output_group_count", 0, {}, false},
        {"groups not dividing heads", "attention.output_group_count", 3, {}, false},
        {"odd rotary width", "rope.dimension_count", 7, {}, false},
        {"rotary above head width", "rope.dimension_count", 34, {}, false},
        {"rotary above indexer key", "attention.indexer.key_length", 6, {}, false},
        {"rotary at both widths", "rope.dimension_count", 32, {}, true},
        {"no rotary dimension", "rope.dimension_count", 0, {}, true},
        {"negative rotary width", "rope.dimension_count", 0xFFFFFFFEu, {}, false},
        {"indexer top-k 0", "attention.indexer.top_k", 0, {}, true},
        {"no expert used", "expert_used_count", 0, {}, false},
        {"more used than experts", "expert_used_count", 5, {}, false},
        {"all experts used", "expert_used_count", 4, {}, true},
        {"V4 ratio 2", "", 0, {0, 2, 128}, false},
        {"V4 ratio past the layers", "", 0, {0, 4, 128, 64}, false},
    };
    // Each row starts from a fresh model and a fresh kit, so no damage carries over to the next.
    for (const Row& row : rows) {
        dsv4_model m;
        const Read r = read_config(vxg_test::dsv4_tiny_config(false), m, [&](GgufKit& kit) {
            if (*row.key) kit.set_u32(std::string("deepseek4.") + row.key, row.value);
            if (!row.ratios.empty()) kit.set_arr_i32("deepseek4.attention.compress_ratios", row.ratios);
        });
        EXPECT_EQ(r.ok, row.ok) << row.what;
        if (!row.ok) EXPECT_EQ(r.refusal, kRefusal) << row.what;
    }
}

TEST(Hparams, V41RatiosAreNotHeldToTheV4Set) {
    dsv4_model m;
    // Ratios 1 and 2 lie outside the set 0, 4, 128, and a V4 file holding a 2 is refused in the
    // table above.
    const Read r = read_config(vxg_test::dsv4_tiny_config(true), m);  // ratios 1, 2, 2, 0
    EXPECT_TRUE(r.ok) << r.refusal;
}

TEST(Architecture, AcceptsOnlyTheTwoVariants) {
    // The empty string stands for a file without the key. The last name begins with an accepted
    // one, so it passes only if the comparison is by prefix, which must not happen.
    for (const char* arch : {"", "llama", "deepseek41-dspark"}) {
        GgufKit kit = vxg_test::make_dsv4_kit(vxg_test::dsv4_tiny_config(false));
        if (*arch) {
            kit.set_str("general.architecture", arch);
        } else {
            kit.drop_key("general.architecture");
        }
        dsv4_model m;
        try {
            read_kit(kit, m);
            ADD_FAILURE() << "accepted '" << arch << "'";
        } catch (const std::runtime_error& e) {
            // Comparing the text matters because read_kit throws the same exception type when
            // writing fails; that would show up here as a mismatch.
            EXPECT_STREQ(e.what(), "DeepSeek executor requires deepseek4 or deepseek41 architecture");
        }
    }
}

// Builds only the fields the topology step uses. With a candidate source the two sizes are 16 and
// 8, which differ from the model's initial zeros and so show whether they were copied; a negative
// source sets them to 0.
vxg_dsv41::engram_data topology(std::vector<int32_t> cache, std::vector<int32_t> indexer, int32_t candidate,
                                std::vector<int32_t> engram_layers) {
    vxg_dsv41::engram_data e;
    e.cache_source_layers = std::move(cache);
    e.indexer_source_layers = std::move(indexer);
    e.candidate_source = candidate;
    e.candidate_top_k = candidate >= 0 ? 16 : 0;
    e.candidate_block_size = candidate >= 0 ? 8 : 0;
    for (const int32_t l : engram_layers) {
        e.layers.emplace_back();
        e.layers.back().layer = l;
    }
    return e;
}

TEST(V41Topology, CopiesTheSourcesAndChecksThemAgainstTheLayerCount) {
    // The model has 4 layers, so layer 3 is the last one accepted and 4 the first refused. In the
    // Engram case the bad layer comes second, so checking only the first would miss it. Candidate
    // 2 is a valid layer, but is refused because the indexer sources are just 0 and 1.
    const struct {
        vxg_dsv41::engram_data e;
        const char* error;  // null: accepted
    } rows[] = {
        {topology({0, 1}, {0, 1}, 0, {1}), nullptr},
        {topology({0, 1}, {0, 1}, -1, {3}), nullptr},
        {topology({0, 4}, {0, 1}, 0, {1}), "V4.1 shared-cache source exceeds layer count"},
        {topology({0, 1}, {0, 4}, 0, {1}), "V4.1 shared-cache source exceeds layer count"},
        {topology({0, 1}, {0, 1}, 0, {1, 4}), "V4.1 Engram layer exceeds layer count"},
        {topology({0, 1}, {0, 1}, 2, {1}), "V4.1 candidate source must own an indexer"},
    };
    for (const auto& r : rows) {
        dsv4_model m;
        m.is_v41 = true;
        m.n_layer = 4;
        // The call takes its record by move, so it gets a copy; the expectations below still need
        // the row's own lists.
        vxg_dsv41::engram_data e = r.e;
        if (r.error == nullptr) {
            ASSERT_NO_THROW(dsv4_apply_v41_topology(m, std::move(e)));
            EXPECT_EQ(m.cache_source_layers, r.e.cache_source_layers);
            EXPECT_EQ(m.indexer_source_layers, r.e.indexer_source_layers);
            EXPECT_EQ(m.candidate_source_layer, r.e.candidate_source);
            EXPECT_EQ(m.candidate_top_k, r.e.candidate_top_k);
            EXPECT_EQ(m.candidate_block_size, r.e.candidate_block_size);
            EXPECT_EQ(m.engram.layers.size(), r.e.layers.size());
        } else {
            try {
                // Reaching the next line means nothing was thrown, which is a failure for these
                // rows.
                dsv4_apply_v41_topology(m, std::move(e));
                ADD_FAILURE() << "accepted: " << r.error;
            } catch (const std::runtime_error& ex) {
                EXPECT_STREQ(ex.what(), r.error);
            }
        }
    }
}

TEST(V41Topology, FillsTheClampDefaults) {
    dsv4_model m;
    m.is_v41 = true;
    m.n_layer = 3;
    // Neither clamp list is set on this model, so both must end up with one entry of 10 for each
    // of the 3 layers.
    dsv4_apply_v41_topology(m, topology({0}, {0}, -1, {1}));
    EXPECT_EQ(m.swiglu_clamp_exp, std::vector<float>(3, 10.0f));
    EXPECT_EQ(m.swiglu_clamp_shexp, m.swiglu_clamp_exp);

    dsv4_model given;
    given.is_v41 = true;
    given.n_layer = 2;
    // With only this list given, it must stay as it is, and the shared-expert list must copy 5 and
    // 6 rather than take the default of 10.
    given.swiglu_clamp_exp = {5.0f, 6.0f};
    dsv4_apply_v41_topology(given, topology({0}, {0}, -1, {1}));
    EXPECT_EQ(given.swiglu_clamp_exp, (std::vector<float>{5.0f, 6.0f}));
    EXPECT_EQ(given.swiglu_clamp_shexp, given.swiglu_clamp_exp);
}

TEST(Vocabulary, ComesFromTheTokenEmbeddingWhichMustFitInt32) {
    // The middle rows sit on the limit: 2147483647 is the largest int32_t and is accepted, one
    // more is refused. A missing tensor has its own refusal text, distinct from the one for too
    // many rows.
    const struct {
        bool present;
        int64_t rows;
        const char* refusal;  // null: accepted
    } rows[] = {
        {true, 64, nullptr},
        {true, 2147483647, nullptr},
        {true, 2147483648, kRefusal},
        {false, 0, "[dsv4] token_embd missing\n"},
    };
    for (const auto& r : rows) {
        tensor_directory dir;
        // Indexing creates the directory entry, and only the row count is filled in because that
        // is the one field the reader looks at.
        if (r.present) dir["token_embd.weight"].ne[1] = r.rows;
        dsv4_model m;
        std::string refusal;
        EXPECT_EQ(dsv4_read_vocab(dir, m, refusal), r.refusal == nullptr) << r.rows;
        if (r.refusal) {
            EXPECT_EQ(refusal, r.refusal);
        } else {
            EXPECT_EQ(m.n_vocab, r.rows);
        }
    }
}

}  // namespace
}  // namespace vxg_dsv4
