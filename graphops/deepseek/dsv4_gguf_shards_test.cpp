/*
 * Checks the shard list, the layer-number parser and the tensor directory against small GGUF files
 * written into a temporary directory. A kit holds the tensors in memory and writes them out, so
 * what the directory records can be compared with the kit's own names, types, shapes and bytes.
 * The list and parser tests are tables of inputs and results. The directory tests share a fixture
 * that keeps the directory, the byte counts and the refusal text after a read.
 */
#include "deepseek/dsv4_gguf_shards.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "deepseek/dsv4_gguf_open.h"
#include "testing/capture_output.h"
#include "testing/dsv4_kit.h"
#include "testing/temp_dir.h"

namespace vxg_dsv4 {
namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::GgufKit;
using vxg_test::TempDir;

// Gives null when the kit cannot be written. A file that was written but not opened shows up as a
// false gguf_file, so callers test both f and *f.
std::unique_ptr<gguf_file> open_kit(const GgufKit& kit, const std::string& path) {
    if (!kit.write(path)) return nullptr;
    return std::make_unique<gguf_file>(path.c_str());
}

TEST(ShardList, FollowsTheFirstShardMarkerAndTheSplitCount) {
    TempDir dir;
    // Only the metadata is real; the paths under /m are just text from which the list is derived.
    // A count of 4 leaves an unnumbered name, or one that starts at 00002, as a list of one, while
    // 00001 with a count of 3 expands to three names.
    const struct {
        const char* path;
        int count;  // 0: key absent
        std::vector<std::string> expected;
    } rows[] = {
        {"/m/model.gguf", 0, {"/m/model.gguf"}},
        {"/m/model.gguf", 1, {"/m/model.gguf"}},
        {"/m/model.gguf", 4, {"/m/model.gguf"}},
        {"/m/model-00002-of-00004.gguf", 4, {"/m/model-00002-of-00004.gguf"}},
        {"/m/model-00001-of-00003.gguf",
         3,
         {"/m/model-00001-of-00003.gguf", "/m/model-00002-of-00003.gguf", "/m/model-00003-of-00003.gguf"}},
    };
    for (const auto& r : rows) {
        GgufKit kit;
        kit.set_str("general.architecture", "deepseek4");
        if (r.count > 0) kit.set_u32("split.count", uint32_t(r.count));
        const auto f = open_kit(kit, dir.file("meta.gguf"));
        ASSERT_TRUE(f && *f);
        shard_files out;
        std::string refusal;
        EXPECT_TRUE(dsv4_shard_list(r.path, f->gguf(), out, refusal)) << r.path;
        EXPECT_EQ(out, r.expected) << r.path << " count " << r.count;
    }
}

TEST(ShardList, RefusesACountBeyondFiveDigitShardNumbers) {
    TempDir dir;
    GgufKit kit;
    // One more than kMaxShardCount, so the last number no longer fits the five digits of a shard
    // name.
    kit.set_u32("split.count", 100000);
    const auto f = open_kit(kit, dir.file("meta.gguf"));
    ASSERT_TRUE(f && *f);
    shard_files out;
    std::string refusal;
    EXPECT_FALSE(dsv4_shard_list("/m/model-00001-of-100000.gguf", f->gguf(), out, refusal));
    EXPECT_EQ(refusal, "[dsv4] missing/invalid deepseek4 metadata\n");
}

TEST(LayerNumber, ParsesOnlyAnInRangeNumberBetweenPoints) {
    // 2147483647 is the largest int32_t and still parses, while one more is refused instead of
    // wrapping. "blk.3" fails for lack of the closing point, and "mtp.0.blk.1.x" because the
    // prefix must stand at the start of the name.
    const struct {
        const char* name;
        bool ok;
        int32_t layer;
    } rows[] = {
        {"blk.0.attn_norm.weight", true, 0},  {"blk.17.ffn_up_exps.weight", true, 17},
        {"blk.2147483647.x", true, 2147483647}, {"blk.2147483648.x", false, 0},
        {"blk.99999999999999999999.x", false, 0}, {"blk.3", false, 0},
        {"blk.3x.y", false, 0},                {"blk..y", false, 0},
        {"token_embd.weight", false, 0},       {"mtp.0.blk.1.x", false, 0},
    };
    for (const auto& r : rows) {
        // No row expects -7, so a parser that returns true without writing the layer is caught.
        int32_t l = -7;
        EXPECT_EQ(dsv4_parse_layer(r.name, &l), r.ok) << r.name;
        if (r.ok) EXPECT_EQ(l, r.layer) << r.name;
    }
}

class Directory : public ::testing::Test {
protected:
    bool read(const shard_files& shards, bool v41, int n_layer) {
        return dsv4_read_tensor_directory(shards, n_layer, v41, dir_, bytes_, refusal_);
    }
    TempDir tmp_;
    tensor_directory dir_;
    placement_bytes bytes_;
    std::string refusal_;
};

TEST_F(Directory, ShardsTogetherGiveEveryTensorAndItsBytesFallIntoExactlyOneClass) {
    for (const bool v41 : {false, true}) {
        const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(v41);
        const GgufKit kit = vxg_test::make_dsv4_kit(c);
        const auto paths = vxg_test::write_gguf_shards(kit, tmp_.path(), v41 ? "v41" : "v4", 3);
        ASSERT_EQ(paths.size(), 3u);
        // The fixture's directory outlives the first round, and names left from the V4 model could
        // upset the size check for V4.1.
        dir_.clear();
        ASSERT_TRUE(read(paths, v41, c.n_layer)) << refusal_;

        ASSERT_EQ(dir_.size(), kit.tensors().size());
        uint64_t total = 0;
        std::vector<uint64_t> experts(size_t(c.n_layer), 0), engram(size_t(c.n_layer), 0);
        for (const auto& t : kit.tensors()) {
            const tensor_source& s = dir_.at(t.name);
            EXPECT_EQ(s.bytes, t.bytes.size()) << t.name;
            EXPECT_EQ(s.type, int32_t(t.type)) << t.name;
            for (int d = 0; d < 4; ++d) EXPECT_EQ(s.ne[d], t.ne[d]) << t.name;
            // The recorded offset must point at the tensor's own bytes in its shard.
            std::FILE* f = std::fopen(paths[size_t(s.shard)].c_str(), "rb");
            ASSERT_NE(f, nullptr);
            std::vector<uint8_t> got(t.bytes.size());
            // The offset already includes the start of the file's data section, so the seek uses
            // it as it stands.
            ASSERT_EQ(fseeko(f, off_t(s.offset), SEEK_SET), 0);
            ASSERT_EQ(std::fread(got.data(), 1, got.size(), f), got.size());
            std::fclose(f);
            EXPECT_EQ(got, t.bytes) << t.name;
            total += s.bytes;
            int32_t l = -1;
            if (dsv4_parse_layer(t.name.c_str(), &l)) {
                if (t.name.find("_exps.") != std::string::npos) experts[size_t(l)] += s.bytes;
                if (t.name.find(".engram_embd.") != std::string::npos) engram[size_t(l)] += s.bytes;
            }
        }
        const auto sum = [](const std::vector<uint64_t>& v) { return std::accumulate(v.begin(), v.end(), uint64_t(0)); };
        // Expert bytes are left out of this sum because layer_bytes already contains them; adding
        // them would count those tensors twice.
        EXPECT_EQ(sum(bytes_.layer_bytes) + sum(bytes_.engram_bytes) + bytes_.nonlayer_bytes, total);
        EXPECT_EQ(bytes_.expert_bytes, experts);
        if (v41) {
            EXPECT_EQ(bytes_.engram_bytes, engram);
            EXPECT_GT(bytes_.engram_bytes[1], 0u);
        } else {
            EXPECT_EQ(sum(bytes_.engram_bytes), 0u);
        }
        for (int l = 0; l < c.n_layer; ++l) EXPECT_GT(bytes_.layer_bytes[size_t(l)], bytes_.expert_bytes[size_t(l)]);
    }
}

TEST_F(Directory, LayersBeyondTheLayerCountCountAsNonLayerBytes) {
    GgufKit kit;
    kit.add_tensor("blk.0.a.weight", GGML_TYPE_F32, {8});
    kit.add_tensor("blk.5.a.weight", GGML_TYPE_F32, {16});
    kit.add_tensor("blk.2147483648.a.weight", GGML_TYPE_F32, {4});
    ASSERT_TRUE(kit.write(tmp_.file("m.gguf")));
    // With two layers, the 8 floats give layer 0 its 32 bytes. Layer 5 is past the count and
    // 2147483648 does not parse, so 16 and 4 floats, or 64 and 16 bytes, go to the non-layer sum.
    ASSERT_TRUE(read({tmp_.file("m.gguf")}, false, 2));
    EXPECT_EQ(bytes_.layer_bytes, (std::vector<uint64_t>{32, 0}));
    EXPECT_EQ(bytes_.nonlayer_bytes, 64u + 16u);
}

TEST_F(Directory, ANameInTwoShardsResolvesToTheLater) {
    GgufKit a(1), b(2);
    a.add_tensor("shared.weight", GGML_TYPE_F32, {4});
    a.add_tensor("only_a.weight", GGML_TYPE_F32, {4});
    b.add_tensor("pad.weight", GGML_TYPE_F32, {8});
    // Both versions take 16 bytes (4 floats, or 4 x 2 half floats), so the shard, type and shape
    // have to show which one was kept.
    b.add_tensor("shared.weight", GGML_TYPE_F16, {4, 2});
    ASSERT_TRUE(a.write(tmp_.file("a.gguf")));
    ASSERT_TRUE(b.write(tmp_.file("b.gguf")));
    ASSERT_TRUE(read({tmp_.file("a.gguf"), tmp_.file("b.gguf")}, false, 1));
    const tensor_source& s = dir_.at("shared.weight");
    EXPECT_EQ(s.shard, 1);
    EXPECT_EQ(s.type, int32_t(GGML_TYPE_F16));
    EXPECT_EQ(s.ne[1], 2);
    EXPECT_EQ(s.bytes, 16u);
    EXPECT_EQ(dir_.at("only_a.weight").shard, 0);
}

TEST_F(Directory, AShardOneByteShortIsReportedWithItsLastTensorAndNoRefusal) {
    const GgufKit kit = vxg_test::make_dsv4_kit(vxg_test::dsv4_tiny_config(false));
    const auto paths = vxg_test::write_gguf_shards(kit, tmp_.path(), "v4", 2);
    ASSERT_EQ(paths.size(), 2u);
    ASSERT_TRUE(vxg_test::truncate_file(paths[1], 1));
    bool ok = true;
    // The reason is printed rather than put into refusal_, so standard error is captured around
    // the read.
    const std::string err = vxg_test::capture_output(stderr, [&] { ok = read(paths, false, 3); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(refusal_.empty());
    const std::string last = kit.tensors().back().name;
    EXPECT_NE(err.find("[dsv4] " + paths[1] + " is incomplete: the file is "), std::string::npos) << err;
    // A single missing byte prints as 0.00 GiB, so the exact shortage is checked through the
    // needed length below.
    EXPECT_NE(err.find("(0.00 GiB missing; " + last + " is the last one). Re-download this file.\n"),
              std::string::npos)
        << err;
    // Its full length would have been one byte more.
    const std::string needed = "need " + std::to_string(vxg_test::file_size(paths[1]) + 1) + " ";
    EXPECT_NE(err.find(needed), std::string::npos) << err;
}

TEST_F(Directory, AShardThatIsNotGgufIsRefusedByName) {
    GgufKit kit;
    kit.add_tensor("x.weight", GGML_TYPE_F32, {4});
    // A valid first shard makes sure that the refusal comes from the second one and carries its
    // path.
    ASSERT_TRUE(kit.write(tmp_.file("a.gguf")));
    std::FILE* f = std::fopen(tmp_.file("b.gguf").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a model", f);
    std::fclose(f);
    EXPECT_FALSE(read({tmp_.file("a.gguf"), tmp_.file("b.gguf")}, false, 1));
    EXPECT_EQ(refusal_, "[dsv4] failed to open shard " + tmp_.file("b.gguf") + "\n");
}

}  // namespace
}  // namespace vxg_dsv4
