/*
 * Checks, with a 4096-byte file, an empty one and an absent one, that the good shard yields one
 * cached buffer and that bad indices and unmappable files yield null.
 */
#include "glm/glm_shard_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "testing/temp_dir.h"

namespace vxg_glm {
namespace {

TEST(GlmShardMap, MapsEachShardOnceAndRefusesWhatCannotBeMapped) {
    vxg_test::TempDir dir;
    const std::string full = dir.file("a.gguf"), empty = dir.file("b.gguf");
    std::FILE* f = std::fopen(full.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Byte i holds i mod 256, so offset 300 must read back as 44.
    for (int i = 0; i < 4096; ++i) std::fputc(i & 0xFF, f);
    std::fclose(f);
    std::fclose(std::fopen(empty.c_str(), "wb"));
    const shard_files files = {full, empty, dir.file("absent.gguf")};

    glm_model m;
    EXPECT_EQ(mmap_shard(m, files, -1), nullptr);
    EXPECT_EQ(mmap_shard(m, files, 3), nullptr);
    ggml_backend_buffer_t b = mmap_shard(m, files, 0);
    ASSERT_NE(b, nullptr);
    // The first valid call sizes the vectors for all three files, not just for shard 0.
    EXPECT_EQ(m.shard_maps.size(), 3u);
    EXPECT_EQ(mmap_shard(m, files, 0), b);
    EXPECT_EQ(m.shard_map_sizes[0], 4096u);
    EXPECT_EQ(ggml_backend_buffer_get_size(b), 4096u);
    EXPECT_EQ(ggml_backend_buffer_get_usage(b), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(static_cast<const uint8_t*>(ggml_backend_buffer_get_base(b))[300], 300 & 0xFF);
    EXPECT_EQ(mmap_shard(m, files, 1), nullptr);
    EXPECT_EQ(mmap_shard(m, files, 2), nullptr);
    EXPECT_EQ(m.host_map_buffers[1], nullptr);
}

}  // namespace
}  // namespace vxg_glm
