/*
 * Tests the shard mapping and the cutting of upload jobs against a tiny model. Record supplies
 * that model with weight contexts that hold tensor descriptions only, so sizes and offsets can be
 * checked without loading any weights.
 */
#include "deepseek/dsv4_host_weights.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "runtime/core/last_error.h"
#include "testing/capture_output.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/temp_dir.h"

namespace vxg_dsv4 {
namespace {

struct Record {
    vxg_test::Dsv4RecordBuilder builder{vxg_test::dsv4_tiny_config(false), 64};
    Record() {
        EXPECT_TRUE(builder.open_backends({vxg_test::dsv4_test_device()}));
        dsv4_model& m = builder.model();
        // The last argument turns allocation off, so the context needs room for tensor headers
        // only, here eight. The loop includes n_dev because the code under test visits the host
        // context too.
        for (int i = 0; i <= m.n_dev; ++i) m.weight_ctx[size_t(i)] = ggml_init({ggml_tensor_overhead() * 8, nullptr, true});
    }
    dsv4_model& m() { return builder.model(); }
};

TEST(Dsv4HostWeights, ShardMappingsAreMadeOncePerUsableFile) {
    vxg_test::TempDir dir;
    const std::string full = dir.file("a.bin"), empty = dir.file("b.bin");
    std::FILE* f = std::fopen(full.c_str(), "wb");
    std::fputs("0123456789", f);
    std::fclose(f);
    std::fclose(std::fopen(empty.c_str(), "wb"));
    Record r;
    const shard_files shards = {full, empty, dir.file("absent.bin")};
    ggml_backend_buffer_t a = dsv4_mmap_shard(r.m(), shards, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(dsv4_mmap_shard(r.m(), shards, 0), a);
    EXPECT_EQ(r.m().shard_map_bytes[0], 10u);
    // The fourth byte of the file, which shows that the mapping starts at file offset 0.
    EXPECT_EQ(static_cast<const char*>(r.m().shard_maps[0])[3], '3');
    // In order: an empty file, an absent one, an index past the end and a negative index.
    for (int bad : {1, 2, 3, -1}) EXPECT_EQ(dsv4_mmap_shard(r.m(), shards, bad), nullptr) << bad;
    // All three slots exist although only the first shard was mapped.
    EXPECT_EQ(r.m().shard_map_bufs.size(), 3u);
}

TEST(Dsv4HostWeights, JobsCutEachTensorIntoChunksAndMismatchesAreAllReported) {
    Record r;
    dsv4_model& m = r.m();
    ggml_tensor* a = ggml_new_tensor_1d(m.weight_ctx[0], GGML_TYPE_I8, 150);
    ggml_set_name(a, "a");
    // A tensor of zero bytes must yield no job, which is why four jobs are expected below: three
    // for a and one for b.
    ggml_tensor* empty = ggml_new_tensor_1d(m.weight_ctx[0], GGML_TYPE_I8, 0);
    ggml_set_name(empty, "empty");
    ggml_tensor* b = ggml_new_tensor_1d(m.weight_ctx[1], GGML_TYPE_F32, 4);
    ggml_set_name(b, "b");
    tensor_directory dir;
    dir["a"] = {0, 1000, 150, GGML_TYPE_I8, {150, 1, 1, 1}};
    dir["empty"] = {0, 2000, 0, GGML_TYPE_I8, {0, 1, 1, 1}};
    dir["b"] = {1, 0, 16, GGML_TYPE_F32, {4, 1, 1, 1}};
    std::vector<load_job> jobs;
    uint64_t total = 0;
    ASSERT_TRUE(dsv4_build_load_jobs(m, dir, 64, jobs, &total));
    ASSERT_EQ(jobs.size(), 4u);
    // Each row is file offset, tensor offset and length, with 64 + 64 + 22 = 150.
    const uint64_t expect[3][3] = {{1000, 0, 64}, {1064, 64, 64}, {1128, 128, 22}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(jobs[size_t(i)].tensor, a);
        EXPECT_EQ(jobs[size_t(i)].file_offset, expect[i][0]);
        EXPECT_EQ(jobs[size_t(i)].tensor_offset, expect[i][1]);
        EXPECT_EQ(jobs[size_t(i)].bytes, expect[i][2]);
    }
    EXPECT_EQ(jobs[3].tensor, b);
    EXPECT_EQ(jobs[3].shard, 1);
    // 150 + 0 + 16.
    EXPECT_EQ(total, 166u);

    // One file size is now too large and the other too small, so both directions of mismatch are
    // covered.
    dir["a"].bytes = 151;
    dir["b"].bytes = 15;
    // The function appends to the vector and does not clear it.
    jobs.clear();
    vxg::clear_last_error();
    bool ok = true;
    const std::string err =
        vxg_test::capture_output(stderr, [&] { ok = dsv4_build_load_jobs(m, dir, 64, jobs, &total); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err,
              "[dsv4] size mismatch for a: tensor 150 vs file 151\n[dsv4] size mismatch for b: tensor 16 vs file 15\n");
    // The stderr text has both refusals, while the last error keeps just the final one.
    EXPECT_STREQ(VXGgml_GetLastError(), "[dsv4] size mismatch for b: tensor 16 vs file 15");
}

}  // namespace
}  // namespace vxg_dsv4
