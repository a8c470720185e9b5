/*
 * Tests the strided reader and the parallel upload against a file of known bytes. The fixture
 * writes the pattern and keeps a copy in memory, so results can be compared with the source or
 * with a plain strip-by-strip read. Refused requests are checked as closely as good ones,
 * including what they leave in the scratch buffer.
 */
#include "glm/glm_upload.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "testing/temp_dir.h"

namespace vxg_glm {
namespace {

// A file of n bytes, byte k = k * 7 + k / 251.
class StripFile : public ::testing::Test {
protected:
    void SetUp() override {
        bytes_.resize(20000);
        // k * 7 alone repeats after 256 bytes; the k / 251 term shifts later repeats, so a read
        // from the wrong place shows up.
        for (size_t k = 0; k < bytes_.size(); ++k) bytes_[k] = uint8_t(k * 7 + k / 251);
        path_ = dir_.file("strips.bin");
        std::FILE* w = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(std::fwrite(bytes_.data(), 1, bytes_.size(), w), bytes_.size());
        std::fclose(w);
        f_ = std::fopen(path_.c_str(), "rb");
        ASSERT_NE(f_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp, when the file may not have been
        // opened.
        if (f_ != nullptr) std::fclose(f_);
    }

    // One fseek and fread per strip.
    std::vector<uint8_t> per_strip(uint64_t offset, size_t stride, size_t strip, size_t total) {
        std::vector<uint8_t> out(total);
        for (size_t k = 0; k < total / strip; ++k) {
            std::fseek(f_, long(offset + k * stride), SEEK_SET);
            EXPECT_EQ(std::fread(out.data() + k * strip, 1, strip, f_), strip);
        }
        return out;
    }

    vxg_test::TempDir dir_;
    std::vector<uint8_t> bytes_;
    std::string path_;
    std::FILE* f_ = nullptr;
};

TEST_F(StripFile, GatheredStripsEqualPerStripReads) {
    struct Case {
        uint64_t offset;
        size_t stride, strip, total, window;
        // Pins the grouping as well as the bytes. In the last row, (4096-500)/977+1 = 4 strips per
        // read span 500+3*977 = 3431 bytes, and the nine strips are read as 4, 4 and 1.
        size_t scratch;  // bytes one read spans
    } cases[] = {
        {0, 300, 100, 1000, 1 << 20, 2800},  // all ten strips in one read
        {17, 300, 100, 1000, 450, 400},      // two strips per read
        {5, 64, 64, 640, 1 << 20, 640},      // touching strips
        {9, 1000, 3, 60, 1, 3},              // a window below one strip still reads one
        {123, 977, 500, 9 * 500, 4096, 3431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<uint8_t> got(c.total), scratch;
        ASSERT_TRUE(read_file_strips(f_, c.offset, c.stride, c.strip, c.total, got.data(), scratch, c.window));
        EXPECT_EQ(got, per_strip(c.offset, c.stride, c.strip, c.total));
        EXPECT_EQ(scratch.size(), c.scratch);
    }
}

TEST_F(StripFile, ImpossibleRequestsReadNothing) {
    std::vector<uint8_t> dst(1000), scratch;
    EXPECT_FALSE(read_file_strips(f_, 0, 50, 100, 1000, dst.data(), scratch, 1 << 20));  // stride < strip
    EXPECT_FALSE(read_file_strips(f_, 0, 100, 0, 1000, dst.data(), scratch, 1 << 20));
    EXPECT_FALSE(read_file_strips(f_, 0, 100, 100, 0, dst.data(), scratch, 1 << 20));
    EXPECT_FALSE(read_file_strips(f_, 0, 100, 30, 1000, dst.data(), scratch, 1 << 20));  // not whole strips
    EXPECT_FALSE(read_file_strips(nullptr, 0, 100, 100, 1000, dst.data(), scratch, 1 << 20));
    EXPECT_FALSE(read_file_strips(f_, 0, 100, 100, 1000, nullptr, scratch, 1 << 20));
    // The top bit makes the offset negative as a signed value.
    EXPECT_FALSE(read_file_strips(f_, uint64_t(1) << 63, 100, 100, 1000, dst.data(), scratch, 1 << 20));
    // This offset is representable, but ten strips of 100 bytes would end 500 bytes beyond
    // INT64_MAX.
    EXPECT_FALSE(read_file_strips(f_, uint64_t(INT64_MAX) - 500, 100, 100, 1000, dst.data(), scratch, 1 << 20));
    // Scratch is sized only after the checks, so an empty one shows that the requests above were
    // turned down before any read.
    EXPECT_TRUE(scratch.empty());
    // Past the end of the file: a short read.
    EXPECT_FALSE(read_file_strips(f_, 19500, 300, 100, 1000, dst.data(), scratch, 1 << 20));
}

TEST(UploadWorkers, OnePerJobUpToTheBudget) {
    EXPECT_EQ(upload_worker_count(16, 3), 3);
    EXPECT_EQ(upload_worker_count(16, 0), 1);
    EXPECT_EQ(upload_worker_count(4, 100), 4);
    EXPECT_EQ(upload_worker_count(0, 5), 1);
    std::vector<load_job> none;
    // With no jobs, the single worker finds index 0 already past the end and leaves without a
    // failure.
    EXPECT_TRUE(upload_parallel({}, none, 16));
}

TEST_F(StripFile, FailedReadsFailTheUpload) {
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 1000);
    ggml_set_name(t, "t");
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
    // Only 500 bytes follow offset 19500, half of what the job asks for.
    std::vector<load_job> past_end = {{t, 0, 19500, 0, 1000, 0, 0}};
    EXPECT_FALSE(upload_parallel({path_}, past_end, 4));
    std::vector<load_job> no_file = {{t, 0, 0, 0, 1000, 0, 0}};
    EXPECT_FALSE(upload_parallel({dir_.file("absent")}, no_file, 4));
    // Writing 1000 bytes from tensor offset 500 would pass the end of the 1000-byte tensor, so the
    // job is refused although the file has the data.
    std::vector<load_job> outside = {{t, 0, 0, 500, 1000, 0, 0}};
    EXPECT_FALSE(upload_parallel({path_}, outside, 4));
    std::vector<load_job> fine = {{t, 0, 0, 0, 600, 0, 0}, {t, 0, 5000, 600, 400, 0, 0}};
    EXPECT_TRUE(upload_parallel({path_}, fine, 4));
    // The second job fills the tensor from byte 600 with file bytes from 5000, so tensor byte 700
    // comes from file byte 5100.
    EXPECT_EQ(static_cast<uint8_t*>(t->data)[700], bytes_[5100]);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
}

}  // namespace
}  // namespace vxg_glm
