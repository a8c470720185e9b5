/*
 * Writes small drafter files to a temporary directory, most of them altered in one respect, and
 * scans them against a bare model that has only the fields the scan reads. scan() builds and
 * writes a file and then hands it to scan_path(), which resets the shard list and directory and
 * captures standard error. The tests check the result, the exact refusal text and what the scan
 * added. Tests that loop make a new model for each case, because a successful scan leaves its
 * values in the old one.
 */
#include "deepseek/dsv4_dspark_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/capture_output.h"
#include "testing/dsv4_kit.h"
#include "testing/temp_dir.h"

namespace vxg_dsv4 {
namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::GgufKit;

class DsparkScan : public ::testing::Test {
protected:
    // Pairs the scan's return value with what it printed, so a failing case can show its reason.
    struct Result {
        bool ok = false;
        std::string err;
    };

    // Sets the target fields the scan compares with or falls back on. No weights are needed, since
    // the scan does not touch them.
    void model_for(const Dsv4KitConfig& c) {
        m_->is_v41 = c.v41;
        m_->n_layer = c.n_layer;
        m_->n_vocab = c.n_vocab;
        m_->n_expert = c.n_expert;
        m_->n_expert_used = c.n_expert_used;
    }

    // damage edits the finished kit before it is written, so a case differs from a usable drafter
    // only in what its function changes. The kit stays in kit_ for later comparison with the
    // directory.
    Result scan(bool v41, const std::function<void(GgufKit&)>& damage = {}) {
        const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(v41);
        model_for(c);
        kit_ = vxg_test::make_dspark_kit(c);
        if (damage) damage(kit_);
        path_ = tmp_.file(v41 ? "draft41.gguf" : "draft4.gguf");
        if (!kit_.write(path_)) throw std::runtime_error("write");
        return scan_path(path_.c_str());
    }

    // Starts from one model shard and one tensor, so that anything beyond them was added by the
    // scan. The model itself is not reset here.
    Result scan_path(const char* path) {
        shards_ = {"model.gguf"};
        dir_.clear();
        dir_["token_embd.weight"].shard = 0;
        Result r;
        r.err = vxg_test::capture_output(stderr, [&] { r.ok = dsv4_scan_dspark(*m_, path, shards_, dir_, &bytes_); });
        return r;
    }

    vxg_test::TempDir tmp_;
    std::unique_ptr<dsv4_model> m_ = std::make_unique<dsv4_model>();
    GgufKit kit_;
    std::string path_;
    shard_files shards_;
    tensor_directory dir_;
    // Starts nonzero so that the test without a drafter shows that the scan itself writes the 0.
    uint64_t bytes_ = 99;
};

// A null path counts as success and leaves the shard list and has_dspark as they were.
TEST_F(DsparkScan, NoDrafterIsUsableAndWeighsNothing) {
    const Result r = scan_path(nullptr);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(bytes_, 0u);
    EXPECT_EQ(shards_.size(), 1u);
    EXPECT_FALSE(m_->has_dspark);
}

TEST_F(DsparkScan, AUsableDrafterJoinsTheShardsWithItsTensorsAndMetadata) {
    for (const bool v41 : {false, true}) {
        m_ = std::make_unique<dsv4_model>();
        const Result r = scan(v41);
        ASSERT_TRUE(r.ok) << r.err;
        const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(v41);
        EXPECT_TRUE(m_->has_dspark);
        // The drafter must come after the model file, because the shard index stored with each
        // tensor refers to this order.
        EXPECT_EQ(shards_, (shard_files{"model.gguf", path_}));
        // The byte count must equal the summed tensor data alone, without the file's header or
        // metadata.
        uint64_t total = 0;
        for (const auto& t : kit_.tensors()) {
            ASSERT_EQ(dir_.count(t.name), 1u) << t.name;
            EXPECT_EQ(dir_.at(t.name).shard, 1) << t.name;
            total += t.bytes.size();
        }
        // The model's own tensor must still point to shard 0 after the drafter's tensors have
        // joined the directory.
        EXPECT_EQ(dir_.at("token_embd.weight").shard, 0);
        EXPECT_EQ(bytes_, total);
        EXPECT_EQ(m_->dspark_block_size, c.dspark_block_size);
        EXPECT_EQ(m_->dspark_markov_rank, c.dspark_markov_rank);
        // The kit uses the highest valid token id as noise, one below the vocabulary size.
        EXPECT_EQ(m_->dspark_noise_token, c.n_vocab - 1);
        EXPECT_EQ(m_->dspark_n_stage, c.dspark_n_stage);
        EXPECT_EQ(m_->dspark_target_layers, c.dspark_target_layers);
        EXPECT_EQ(m_->dspark_n_expert, c.n_expert);
    }
}

// Covers both sides of the limits: a block of 64 passes and 65 fails. {3, 3, 7} gets this message
// and not the out-of-range one, although the tiny model has too few layers for a target of 3,
// because the order of the targets is checked before their range.
TEST_F(DsparkScan, UnusableMetadataPrintsTheMissingLine) {
    struct Row {
        const char* what;
        bool v41;
        std::function<void(GgufKit&)> damage;
        bool ok;
    };
    const Row rows[] = {
        {"block size 64", false, [](GgufKit& k) { k.set_u32("dspark.block_size", 64); }, true},
        {"block size 65", false, [](GgufKit& k) { k.set_u32("dspark.block_size", 65); }, false},
        {"block size 0", false, [](GgufKit& k) { k.set_u32("dspark.block_size", 0); }, false},
        {"17 stages", false, [](GgufKit& k) { k.set_u32("dspark.n_layers", 17); }, false},
        {"stages under another key",
         false,
         [](GgufKit& k) {
             // With the usual key gone, the lookup has to go through the whole list of names, of
             // which this one is the last.
             k.drop_key("dspark.n_layers");
             k.set_u32("deepseek4.dspark.layer_count", 2);
         },
         true},
        {"no stage count", false, [](GgufKit& k) { k.drop_key("dspark.n_layers"); }, false},
        {"markov rank 0", false, [](GgufKit& k) { k.set_u32("dspark.markov_rank", 0); }, false},
        {"noise token = vocabulary", false, [](GgufKit& k) { k.set_u32("dspark.noise_token_id", 64); }, false},
        {"targets {3, 3, 7}", false, [](GgufKit& k) { k.set_arr_i32("dspark.target_layer_ids", {3, 3, 7}); }, false},
        {"targets descending", false, [](GgufKit& k) { k.set_arr_i32("dspark.target_layer_ids", {2, 0}); }, false},
        {"no targets", false, [](GgufKit& k) { k.drop_key("dspark.target_layer_ids"); }, false},
        {"more used experts than experts", false, [](GgufKit& k) { k.set_u32("dspark.expert_used_count", 5); },
         false},
        {"V4 without expert counts",
         false,
         [](GgufKit& k) {
             // The scan then uses the target's own counts, which model_for has set, so the drafter
             // remains usable.
             k.drop_key("dspark.expert_count");
             k.drop_key("dspark.expert_used_count");
         },
         true},
        {"V4.1 without expert count", true, [](GgufKit& k) { k.drop_key("dspark.expert_count"); }, false},
    };
    for (const Row& row : rows) {
        m_ = std::make_unique<dsv4_model>();
        const Result r = scan(row.v41, row.damage);
        EXPECT_EQ(r.ok, row.ok) << row.what << ": " << r.err;
        if (!row.ok) {
            // The whole text is compared, so a case refused for another reason, such as its
            // architecture, would fail here.
            EXPECT_EQ(r.err, "[dsv4] " + path_ + " is missing dspark.* metadata\n") << row.what;
            EXPECT_FALSE(m_->has_dspark);
            EXPECT_EQ(shards_.size(), 1u) << row.what;
        }
    }
}

// The list is ascending and so passes the first check. Its 3 equals the layer count, one past the
// last layer, and is caught by the range loop.
TEST_F(DsparkScan, ATargetAtTheLayerCountIsOutOfRange) {
    const Result r = scan(false, [](GgufKit& k) { k.set_arr_i32("dspark.target_layer_ids", {0, 3}); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "[dsv4] DSpark target layer 3 out of range\n");
}

// Each row gives the architecture written to the file and the name the refusal must print. A V4
// target accepts a missing name, while for V4.1 the message says "missing" in its place.
TEST_F(DsparkScan, TheDrafterArchitectureMustSuitTheTarget) {
    const struct {
        bool v41;
        const char* arch;  // null: absent
        const char* found;  // null: accepted
    } rows[] = {
        {false, nullptr, nullptr},
        {false, "deepseek_v4_flash_dspark_draft", nullptr},
        {false, "deepseek41-dspark", "deepseek41-dspark"},
        {true, nullptr, "missing"},
        {true, "deepseek4-dspark", "deepseek4-dspark"},
    };
    for (const auto& row : rows) {
        m_ = std::make_unique<dsv4_model>();
        // A null arch drops the key altogether, which differs from writing an empty name.
        const Result r = scan(row.v41, [&](GgufKit& k) {
            if (row.arch) {
                k.set_str("general.architecture", row.arch);
            } else {
                k.drop_key("general.architecture");
            }
        });
        EXPECT_EQ(r.ok, row.found == nullptr) << (row.arch ? row.arch : "absent");
        if (row.found)
            EXPECT_EQ(r.err, "[dsv4] " + path_ + " has drafter architecture '" + row.found +
                                 "', incompatible with target " + (row.v41 ? "deepseek41" : "deepseek4") + "\n");
    }
}

// Two kinds of broken file: one that is no GGUF at all, and a good one that has been cut short.
TEST_F(DsparkScan, ADrafterThatIsNotGgufOrIsShortIsUnusable) {
    const std::string bad = tmp_.file("bad.gguf");
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("nope", f);
    std::fclose(f);
    // Here the message is searched for within the output, because the parser prints a line of its
    // own before it.
    Result r = scan_path(bad.c_str());
    EXPECT_FALSE(r.ok);
    // ggml's own parse error comes first.
    EXPECT_NE(r.err.find("[dsv4] failed to open DSpark drafter " + bad + "\n"), std::string::npos) << r.err;

    // This first scan must succeed, to show that the later refusal comes from the cut and not from
    // the file as written.
    ASSERT_TRUE(scan(false).ok);
    ASSERT_TRUE(vxg_test::truncate_file(path_, 1));
    r = scan_path(path_.c_str());
    EXPECT_FALSE(r.ok);
    // The cut file still opens, so it gets past the first check and is refused by the completeness
    // check, before any metadata is read.
    EXPECT_NE(r.err.find(" is incomplete: "), std::string::npos) << r.err;
    // scan_path went back to one shard before the second scan, so a count of 1 means the cut file
    // was not added.
    EXPECT_EQ(shards_.size(), 1u);
}

}  // namespace
}  // namespace vxg_dsv4
