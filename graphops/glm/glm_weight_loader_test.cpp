/*
 * Checks the loader's slices against a file whose bytes depend on their position. The fixture
 * writes that file and builds an index from its header; the main test then creates each slice,
 * uploads it through the jobs and compares the tensor with a cut worked out independently on the
 * host. The other tests look at recorded offsets, refused cuts and job boundaries without
 * uploading anything.
 */
#include "glm/glm_weight_loader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ggml-alloc.h"
#include "glm/glm_upload.h"
#include "graphops/control.h"
#include "runtime/core/backend.h"
#include "runtime/core/gguf_file.h"
#include "runtime/core/last_error.h"
#include "testing/glm_kit.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

using vxg_test::RawTensorSpec;

// The test's file: every tensor's bytes say where they lie, so a slice that reads the
// wrong span shows it byte for byte.
class SliceUpload : public vxg_test::BackendTest {
protected:
    // The base class goes first, since the uploads need its backend. The file must be written
    // before it is opened to fill index_.
    void SetUp() override {
        BackendTest::SetUp();
        // The shapes differ in what lies above a cut: the 2-d tensors allow a dim 1 span, the 3-d
        // ones a dim 2 span, and the 4-d one has strips repeating over two outer dimensions. Q4_0
        // brings in blocks of 32 elements.
        specs_ = {
            {"w.f32", GGML_TYPE_F32, {12, 6, 4, 1}},
            {"w.f16", GGML_TYPE_F16, {16, 10, 3, 1}},
            {"w.q4", GGML_TYPE_Q4_0, {128, 6, 5, 1}},
            {"w.f32.4d", GGML_TYPE_F32, {8, 4, 3, 2}},
            {"w.f32.2d", GGML_TYPE_F32, {12, 6, 1, 1}},
            {"w.q4.2d", GGML_TYPE_Q4_0, {64, 5, 1, 1}},
        };
        path_ = dir_.file("w.gguf");
        ASSERT_TRUE(vxg_test::write_offset_pattern(path_, specs_));
        vxg::gguf_file f(path_.c_str());
        ASSERT_TRUE(f);
        for (int64_t i = 0; i < gguf_get_n_tensors(f.gguf()); ++i) {
            const char* name = gguf_get_tensor_name(f.gguf(), i);
            const ggml_tensor* t = ggml_get_tensor(f.ggml(), name);
            tensor_source s;
            // The header gives offsets relative to the data section, while the loader expects them
            // from the start of the file, so the two are added.
            s.offset = gguf_get_data_offset(f.gguf()) + gguf_get_tensor_offset(f.gguf(), i);
            s.nbytes = ggml_nbytes(t);
            s.type = t->type;
            for (int d = 0; d < 4; ++d) s.ne[d] = t->ne[d];
            index_[name] = s;
            data_base_ = gguf_get_data_offset(f.gguf());
        }
        // The last argument, no_alloc, keeps only tensor metadata in the context; upload_and_read
        // gives the tensors their memory later.
        model_.ctx_w[0] = ggml_init({ggml_tensor_overhead() * 64, nullptr, true});
    }

    // What the file holds at an absolute offset.
    uint8_t file_byte(uint64_t at) const { return vxg_test::offset_byte(at - data_base_); }

    // The host cut: rows [r0, r0 + nr) of dim `dim` (0 cuts inside rows by elements).
    std::vector<uint8_t> host_cut(const std::string& name, int dim, int64_t start, int64_t count) const {
        // Walks every row in file order and keeps the bytes inside the cut, without using the
        // loader's stride arithmetic, so an error there cannot cancel out in the comparison.
        const tensor_source& s = index_.at(name);
        const ggml_type type = ggml_type(s.type);
        const int64_t row = int64_t(ggml_row_size(type, s.ne[0]));
        std::vector<uint8_t> out;
        for (int64_t i3 = 0; i3 < s.ne[3]; ++i3)
            for (int64_t i2 = 0; i2 < s.ne[2]; ++i2)
                for (int64_t i1 = 0; i1 < s.ne[1]; ++i1) {
                    if (dim == 1 && (i1 < start || i1 >= start + count)) continue;
                    if (dim == 2 && (i2 < start || i2 >= start + count)) continue;
                    const uint64_t at = s.offset + uint64_t(((i3 * s.ne[2] + i2) * s.ne[1] + i1) * row);
                    int64_t b0 = 0, b1 = row;
                    if (dim == 0) {
                        // Elements become bytes through the row size, which also holds for
                        // quantised types as long as start and count are whole blocks.
                        b0 = int64_t(ggml_row_size(type, start));
                        b1 = b0 + int64_t(ggml_row_size(type, count));
                    }
                    for (int64_t b = b0; b < b1; ++b) out.push_back(file_byte(at + uint64_t(b)));
                }
        return out;
    }

    std::vector<uint8_t> upload_and_read(weight_loader& wl, ggml_tensor* t, int64_t chunk, int threads) {
        // Allocates every tensor in the context, so t must be created first. The buffer is freed
        // before returning, which leaves t without valid data; its shape and name can still be
        // read.
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(model_.ctx_w[0], vxg::active_backend());
        EXPECT_NE(buf, nullptr);
        std::vector<load_job> jobs = cut_load_jobs(wl.pending(), chunk);
        EXPECT_TRUE(upload_parallel({path_}, jobs, threads));
        std::vector<uint8_t> got(ggml_nbytes(t));
        ggml_backend_tensor_get(t, got.data(), 0, got.size());
        ggml_backend_buffer_free(buf);
        return got;
    }

    vxg_test::TempDir dir_;
    std::vector<RawTensorSpec> specs_;
    std::string path_;
    tensor_index index_;
    uint64_t data_base_ = 0;
    glm_model model_;
};

TEST_F(SliceUpload, EverySliceKindEqualsTheHostCut) {
    struct Case {
        const char* name;
        char kind;  // f full, h slice_hi, l slice_lo, m slice_mid
        int dim;
        int64_t start, count;
    };
    // Two cases take a whole dimension with slice_hi: w.f32 on dim 2, and w.f32.4d on dim 1. The
    // second passes only because nothing is left out, as its dims 2 and 3 are larger than 1.
    const Case cases[] = {
        {"w.f32", 'f', 0, 0, 0},     {"w.f32.2d", 'h', 1, 2, 3}, {"w.q4.2d", 'h', 1, 1, 3},
        {"w.f16", 'h', 2, 1, 2},     {"w.q4", 'h', 2, 1, 3},    {"w.f32", 'h', 2, 0, 4},
        {"w.f32", 'l', 0, 4, 6},   {"w.f16", 'l', 0, 3, 9},
        {"w.q4", 'l', 0, 32, 64},    {"w.f32", 'm', 1, 1, 4},   {"w.f16", 'm', 1, 7, 3},
        {"w.q4", 'm', 1, 2, 2},      {"w.f32.4d", 'm', 1, 1, 2}, {"w.f32.4d", 'l', 0, 2, 4},
        {"w.f32.4d", 'h', 1, 0, 4},
    };
    // Job sizes from one byte (strips one at a time) to larger than any tensor.
    for (const int64_t chunk : {int64_t(1), int64_t(7), int64_t(100), int64_t(1) << 20}) {
        // One thread and sixteen must give the same bytes, so the result may not depend on the
        // order in which jobs finish.
        for (const int threads : {1, 16}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " " + c.kind + " chunk " + std::to_string(chunk) + " threads " +
                             std::to_string(threads));
                // A fresh context per case, because the tensors of the previous one still point
                // into a freed buffer.
                ggml_free(model_.ctx_w[0]);
                model_.ctx_w[0] = ggml_init({ggml_tensor_overhead() * 8, nullptr, true});
                weight_loader wl(model_, index_);
                ggml_tensor* t = nullptr;
                switch (c.kind) {
                    case 'f': t = wl.full(0, true, "%s", c.name); break;
                    case 'h': t = wl.slice_hi(0, c.dim, c.start, c.count, true, "%s", c.name); break;
                    case 'l': t = wl.slice_lo(0, c.start, c.count, true, "%s", c.name); break;
                    default: t = wl.slice_mid(0, c.start, c.count, true, "%s", c.name); break;
                }
                ASSERT_NE(t, nullptr);
                // A full load has no cut of its own, so the expected bytes are all rows of dim 1.
                const std::vector<uint8_t> want = c.kind == 'f' ? host_cut(c.name, 1, 0, index_.at(c.name).ne[1])
                                                                 : host_cut(c.name, c.dim, c.start, c.count);
                ASSERT_EQ(want.size(), ggml_nbytes(t));
                EXPECT_EQ(upload_and_read(wl, t, chunk, threads), want);
                // The suffix is the place, here 0; a full tensor keeps its source name and is left
                // out.
                if (c.kind != 'f') EXPECT_EQ(std::string(t->name), std::string(c.name) + ".r0");
            }
        }
    }
}

// Uses index entries with no file behind them, so real model shapes can be checked without their
// data. The byte count of exps may be 0 because the recorded size comes from the created tensor.
TEST_F(SliceUpload, RecordedSpansFollowTheRowLayout) {
    // [512, 128, 64] F16 cut on dim 2 at 8..16: one span of 8 matrices.
    index_["big.f16"] = {0, 1000, 512ull * 128 * 64 * 2, GGML_TYPE_F16, {512, 128, 64, 1}};
    // [7168, 2048, 256] expert rows 512..1024 of every expert.
    index_["exps"] = {0, 5000, 0, GGML_TYPE_Q4_0, {7168, 2048, 256, 1}};
    weight_loader wl(model_, index_);
    ASSERT_NE(wl.slice_hi(0, 2, 8, 8, true, "big.f16"), nullptr);
    ASSERT_NE(wl.slice_mid(0, 512, 512, true, "exps"), nullptr);
    const pending_weight& hi = wl.pending()[0];
    // One F16 matrix of 512 x 128 takes 131072 bytes, and the cut skips 8 of them.
    EXPECT_EQ(hi.offset, 1000 + 8 * 131072);
    EXPECT_EQ(hi.size, 8 * 512 * 128 * 2);
    EXPECT_EQ(hi.stride, 0);
    const pending_weight& mid = wl.pending()[1];
    const int64_t r = int64_t(ggml_row_size(GGML_TYPE_Q4_0, 7168));
    EXPECT_EQ(mid.offset, 5000 + 512 * r);
    EXPECT_EQ(mid.stride, 2048 * r);
    EXPECT_EQ(mid.strip, 512 * r);
    // One strip for each of the 256 matrices.
    EXPECT_EQ(mid.size / mid.strip, 256);
}

// A null message means no refusal text is expected: the aligned q4 cut must succeed, and the
// missing tensor must return null.
TEST_F(SliceUpload, UnsafeCutsAreRefused) {
    struct Case {
        const char* what;
        char kind;
        int dim;
        int64_t start, count;
        const char* name;
        const char* message;
    } cases[] = {
        {"q4 cut on a block", 'l', 0, 64, 32, "w.q4", nullptr},
        {"q4 cut off a block", 'l', 0, 48, 64,
         "w.q4", "[glm] w.q4: a row-parallel split at [48, 112) is not a multiple of the 32-element block of q4_0"},
        {"dim 1 of a stack of matrices", 'h', 1, 0, 2, "w.f16", "not one contiguous span"},
        {"dim 2 of a 4-d tensor", 'h', 2, 0, 1, "w.f32.4d", "not one contiguous span"},
        {"past the rows", 'm', 1, 5, 2, "w.f32", "lies outside"},
        {"negative start", 'l', 0, -4, 4, "w.f32", "lies outside"},
        {"no such tensor", 'h', 1, 0, 1, "missing", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the error left by the previous case, which could otherwise satisfy this one's
        // message check.
        vxg::clear_last_error();
        weight_loader wl(model_, index_);
        ggml_tensor* t = c.kind == 'l'   ? wl.slice_lo(0, c.start, c.count, false, "%s", c.name)
                         : c.kind == 'h' ? wl.slice_hi(0, c.dim, c.start, c.count, false, "%s", c.name)
                                         : wl.slice_mid(0, c.start, c.count, false, "%s", c.name);
        const std::string err = VXGgml_GetLastError() ? VXGgml_GetLastError() : "";
        if (c.message == nullptr) {
            // Null is right for the missing name and wrong for the aligned cut, so one comparison
            // covers both.
            EXPECT_EQ(t == nullptr, std::strcmp(c.name, "missing") == 0);
        } else {
            EXPECT_EQ(t, nullptr);
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
}

// The 250-byte span gives jobs of 100, 100 and 50. The ten strips go three to a job, giving four
// jobs of 3, 3, 3 and 1.
TEST(LoadJobs, CutsSpansAndStripsWithinTheChunk) {
    std::vector<pending_weight> w = {{nullptr, 0, 100, 250, 0, 0}, {nullptr, 1, 1000, 10 * 30, 70, 30}};
    const std::vector<load_job> jobs = cut_load_jobs(w, 100);
    ASSERT_EQ(jobs.size(), 3u + 4u);
    EXPECT_EQ(jobs[2].file_offset, 300);
    EXPECT_EQ(jobs[2].bytes, 50);
    // Three strips of 30 bytes fit in 100.
    EXPECT_EQ(jobs[3].bytes, 90);
    // The second strided job starts at strip 3: 3 strides on in the file, but 3 * 30 = 90 bytes
    // into the packed tensor.
    EXPECT_EQ(jobs[4].file_offset, 1000 + 3 * 70);
    EXPECT_EQ(jobs[4].tensor_offset, 90);
    EXPECT_EQ(jobs[6].bytes, 30);
    // A strip larger than the chunk still travels whole.
    EXPECT_EQ(cut_load_jobs(w, 10).back().bytes, 30);
}

}  // namespace
}  // namespace vxg_glm
