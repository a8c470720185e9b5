/*
 * Tests the weight upload from its parts up to the whole. The range split, the retrying chunk
 * reader and the environment settings are checked against tables of expected results, and the
 * schedule is raced by real threads that count how often each job runs. The end-to-end tests write
 * random bytes to a temporary file, upload them through a ggml backend and read the tensors back
 * for comparison. Failure cases are recognised by the return value together with the text captured
 * from stderr.
 */
#include "deepseek/dsv4_upload.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "testing/capture_output.h"
#include "testing/dsv4_record_builder.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vxg_dsv4 {
namespace {

using vxg_test::ScopedEnv;

// In the first row the total is 100 and worker 0's target is 50; the running sum goes 10, 20, 30,
// 100, so range 0 swallows all four jobs and range 1 is the empty (4, 4). The row without jobs
// still yields one range, since there is always one pair per worker.
TEST(Dsv4Upload, ContiguousRangesEndWhereTheRunningSumReachesEachShare) {
    using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    const struct {
        std::vector<uint64_t> sizes;
        int workers;
        ranges expected;
    } rows[] = {
        {{10, 10, 10, 70}, 2, {{0, 4}, {4, 4}}},
        {{10, 10, 10, 10}, 2, {{0, 2}, {2, 4}}},
        {{10, 10, 10, 10}, 3, {{0, 2}, {2, 3}, {3, 4}}},
        {{5, 5, 5}, 1, {{0, 3}}},
        {{}, 1, {{0, 0}}},
    };
    for (const auto& r : rows) EXPECT_EQ(contiguous_job_ranges(r.sizes, r.workers), r.expected) << r.workers;
}

// Workers race over the schedule: owners take from their heads while the others steal
// from the tails. Every job must be run exactly once.
TEST(Dsv4Upload, ScheduleRunsEveryJobExactlyOnceUnderContention) {
    // The first row gives worker 1 an empty range, so it has to steal from the start. In the
    // 97-job row the total is 596: worker 0 gets jobs 0 to 3, workers 1 to 5 get nothing, worker 6
    // gets 18 jobs and worker 7 the remaining 75, so five workers begin as thieves. The last row
    // runs the shared counter.
    const struct {
        bool contiguous;
        int workers;
        std::vector<uint64_t> sizes;
    } rows[] = {
        {true, 2, {10, 10, 10, 70}},
        {true, 16, std::vector<uint64_t>(200, 1)},
        {true, 8, [] {
             std::vector<uint64_t> v(97, 1);
             v[3] = 500;  // one worker's range takes nearly everything
             return v;
         }()},
        {false, 16, std::vector<uint64_t>(200, 1)},
    };
    for (const auto& r : rows) {
        // Thread timing differs from run to run, so each row is repeated with a new schedule to
        // meet more interleavings of takes and steals.
        for (int round = 0; round < 50; ++round) {
            const auto ranges = contiguous_job_ranges(r.sizes, r.workers);
            job_schedule s(r.sizes.size(), r.contiguous, r.contiguous ? ranges : decltype(ranges){});
            std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[r.sizes.size()]);
            // Set explicitly, because before C++20 a default-constructed atomic holds no defined
            // value.
            for (size_t i = 0; i < r.sizes.size(); ++i) runs[i].store(0);
            std::vector<std::thread> team;
            for (int w = 0; w < r.workers; ++w)
                team.emplace_back([&, w] {
                    // Each worker goes on until it gets -1. That matters for the count: a thief
                    // leaves the last job of a range alone, so only the owner can finish it.
                    for (int64_t j; (j = s.take(w)) >= 0;) runs[size_t(j)].fetch_add(1);
                });
            for (std::thread& t : team) t.join();
            for (size_t i = 0; i < r.sizes.size(); ++i)
                ASSERT_EQ(runs[i].load(), 1) << "job " << i << " workers " << r.workers << " round " << round;
        }
    }
}

// Each row scripts the results of successive reads of one 100-byte chunk and states the returned
// text and the backoffs. The expected errno numbers and messages are those of Linux.
TEST(Dsv4Upload, ChunkReadsRetryTransientErrorsAndNameTheFailure) {
    // One scripted read result, with its fields in the order in which the reader below passes them
    // to fread_status.
    struct step {
        uint64_t count;
        int err;
        bool eof;
        bool seek;
    };
    const struct {
        const char* what;
        uint64_t offset;
        std::vector<step> script;
        std::string error;                // empty: read in full
        std::vector<std::string> lines;   // retry lines
        std::vector<uint32_t> backoffs;
    } rows[] = {
        {"interrupted twice", 100, {{0, EINTR, false, false}, {30, EINTR, false, false}, {70, 0, false, false}}, "",
         {"[dsv4] read retry 1/5 for w: 0/100 bytes read, resume offset 100 of f.gguf, errno=4 (Interrupted system "
          "call), backoff=10ms\n",
          "[dsv4] read retry 2/5 for w: 30/100 bytes read, resume offset 130 of f.gguf, errno=4 (Interrupted system "
          "call), backoff=20ms\n"},
         {10, 20}},
        {"short reads", 0, {{40, 0, false, false}, {60, 0, false, false}}, "", {}, {}},
        {"end of file", 0, {{40, 0, true, false}}, "unexpected EOF at offset 40: 40/100 bytes read, retries=0, errno=0",
         {}, {}},
        {"nothing read", 0, {{0, 0, false, false}}, "unexpected EOF at offset 0: 0/100 bytes read, retries=0, errno=0",
         {}, {}},
        {"seek", 8, {{0, EINVAL, false, true}},
         "seek error at offset 8: 0/100 bytes read, retries=0, errno=22 (Invalid argument)", {}, {}},
        {"hard error", 0, {{0, EIO, false, false}},
         "read error at offset 0: 0/100 bytes read, retries=0, errno=5 (Input/output error)", {}, {}},
        {"sixth transient error", 0, std::vector<step>(6, {0, EAGAIN, false, false}),
         "read error at offset 0: 0/100 bytes read, retries=5, errno=11 (Resource temporarily unavailable)", {},
         {10, 20, 40, 80, 160}},
        {"offset overflow", UINT64_MAX - 10, {},
         "seek error at offset 18446744073709551605: 0/100 bytes read, retries=0, errno=75 (Value too large for "
         "defined data type)",
         {}, {}},
    };
    // The context holds metadata for a single tensor and allocates no data; the reader uses the
    // tensor only for its name in the retry lines.
    ggml_init_params p{ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 100);
    ggml_set_name(t, "w");
    for (const auto& r : rows) {
        std::deque<step> script(r.script.begin(), r.script.end());
        std::vector<uint32_t> slept;
        std::vector<unsigned char> buf(100);
        // The row's offset is the file offset. In the overflow row only 10 more bytes fit below
        // UINT64_MAX, so a 100-byte chunk is refused before any read.
        const load_job job{t, 0, r.offset, 0, 100};
        std::string error;
        const std::string err = vxg_test::capture_output(stderr, [&] {
            error = read_upload_chunk(
                [&](uint64_t, void*, uint64_t) {
                    // A read beyond the script returns a hard error, so one call too many shows up
                    // as an unexpected "read error" instead of passing unnoticed.
                    if (script.empty()) return fread_status{0, EIO, false, false};
                    const step s = script.front();
                    script.pop_front();
                    return fread_status{s.count, s.err, s.eof, s.seek};
                },
                job, buf.data(), "f.gguf", [&](uint32_t ms) { slept.push_back(ms); });
        });
        EXPECT_EQ(error, r.error) << r.what;
        // Rows without lines do not check stderr at all; the row with six EAGAIN results does
        // print five retry lines, but only its backoffs and final text are compared.
        if (!r.lines.empty()) {
            std::string expected;
            for (const std::string& l : r.lines) expected += l;
            EXPECT_EQ(err, expected) << r.what;
        }
        EXPECT_EQ(slept, r.backoffs) << r.what;
    }
    ggml_free(ctx);
}

// Sizes are chosen to print exactly with one decimal: 3 << 30 is 3.0 GiB and 1 << 29 is 0.5 GiB.
TEST(Dsv4Upload, PageCacheTextAndChunkSizeFollowTheEnvironment) {
    {
        ScopedEnv env{{"VX_DSV4_LOAD_DROP_CACHE", "0"}};
        const drop_cache_decision d = dsv4_drop_cache_decision();
        EXPECT_FALSE(d.drop || d.automatic);
        EXPECT_EQ(describe_drop_cache(d, uint64_t(3) << 30, uint64_t(1) << 29, 0, uint64_t(8) << 30),
                  "keeping each uploaded chunk's page cache (VX_DSV4_LOAD_DROP_CACHE set; 3.0 GiB upload + 0.5 GiB "
                  "host-mapped + 8.0 GiB headroom against a 0.0 GiB allowance)");
    }
    // An empty value must behave like an unset one, so both go through the same expectations.
    for (const char* v : {"", static_cast<const char*>(nullptr)}) {
        ScopedEnv env{{"VX_DSV4_LOAD_DROP_CACHE", v}};
        const drop_cache_decision d = dsv4_drop_cache_decision();
        EXPECT_TRUE(d.automatic && !d.drop);
        EXPECT_EQ(describe_drop_cache(d, uint64_t(1) << 30, 0, 0, uint64_t(8) << 30),
                  "keeping each uploaded chunk's page cache (automatic: host memory allowance unknown; 1.0 GiB "
                  "upload + 0.0 GiB host-mapped; VX_DSV4_LOAD_DROP_CACHE=1 drops)");
    }
    {
        ScopedEnv env{{"VX_DSV4_LOAD_DROP_CACHE", "1"}};
        EXPECT_TRUE(dsv4_drop_cache_decision().drop);
    }
    // The last value is 2^44; shifted left by 20 it would wrap to 0 in 64 bits, so it passes only
    // if the cap is applied before the shift. Zero, negative and non-numeric values fall back to
    // 64.
    const struct {
        const char* value;
        uint64_t mib;
    } chunks[] = {{nullptr, 64}, {"0", 64}, {"abc", 64}, {"-3", 64}, {"1", 1}, {"4096", 4096}, {"5000", 4096},
                  {"17592186044416", 4096}};
    for (const auto& c : chunks) {
        ScopedEnv env{{"VX_DSV4_LOAD_CHUNK_MB", c.value}};
        EXPECT_EQ(dsv4_load_chunk_bytes(), c.mib << 20) << (c.value ? c.value : "unset");
    }
}

// Three tensors in one device buffer, their bytes in one file, cut into small chunks.
struct UploadFixture {
    vxg_test::TempDir dir;
    ggml_backend_t backend = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<ggml_tensor*> tensors;
    std::vector<unsigned char> file;
    std::string path;

    UploadFixture() {
        backend = ggml_backend_dev_init(vxg_test::dsv4_test_device(), nullptr);
        // The context holds only metadata, with room for four tensors; the data is allocated
        // afterwards in a backend buffer.
        ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
        ctx = ggml_init(p);
        for (int64_t n : {4096, 1000, 777}) tensors.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_I8, n));
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        // A fixed seed gives the same file bytes in every run.
        std::mt19937 rng(7);
        // A 64-byte prefix comes before the tensor data, so file offsets and tensor offsets differ
        // and a mix-up would show. The tensors start at 64, 4160 and 5160, and the file ends at
        // 5937.
        file.resize(64 + 4096 + 1000 + 777);
        for (unsigned char& b : file) b = static_cast<unsigned char>(rng());
        path = dir.file("w.bin");
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    ~UploadFixture() {
        // The buffer and the context go first, while the backend they were set up with still
        // exists.
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        ggml_backend_free(backend);
    }
    // Walks the tensors in the file layout set by the constructor and cuts each one separately, so
    // no chunk spans two tensors. With a chunk of 100 they give 41, 10 and 8 jobs, the last ones
    // 96, 100 and 77 bytes long; a chunk larger than every tensor gives one job each.
    std::vector<load_job> jobs(uint64_t chunk) const {
        std::vector<load_job> out;
        uint64_t at = 64;
        for (ggml_tensor* t : tensors) {
            for (uint64_t off = 0; off < ggml_nbytes(t); off += chunk)
                out.push_back({t, 0, at + off, off, std::min<uint64_t>(chunk, ggml_nbytes(t) - off)});
            at += ggml_nbytes(t);
        }
        // Out of file order: the upload sorts them.
        std::reverse(out.begin(), out.end());
        return out;
    }
    // Reads every tensor back from the device and compares it with its slice of the file; the
    // offsets must advance exactly as in jobs().
    bool matches() const {
        uint64_t at = 64;
        for (ggml_tensor* t : tensors) {
            std::vector<unsigned char> back(ggml_nbytes(t));
            ggml_backend_tensor_get(t, back.data(), 0, back.size());
            if (!std::equal(back.begin(), back.end(), file.begin() + long(at))) return false;
            at += back.size();
        }
        return true;
    }
};

TEST(Dsv4Upload, EveryModeAndThreadCountFillsTheTensorsWithTheFileBytes) {
    for (const char* contiguous : {"1", "0"}) {
        for (int threads : {1, 3, 16}) {
            // The 1 MiB chunk leaves only three jobs, so with 16 threads it also covers the cut to
            // one worker per job.
            for (uint64_t chunk : {uint64_t(100), uint64_t(1) << 20}) {
                // The timing summary is printed only with VX_DSV4_PERF on, and it names the mode
                // that actually ran.
                ScopedEnv env{{"VX_DSV4_LOAD_CONTIGUOUS", contiguous}, {"VX_DSV4_PERF", "1"}};
                // A new fixture for every combination, so bytes left by an earlier upload cannot
                // make a broken one match.
                UploadFixture f;
                std::vector<load_job> jobs = f.jobs(chunk);
                bool ok = false;
                const std::string err = vxg_test::capture_output(
                    stderr, [&] { ok = dsv4_upload_parallel({f.path}, jobs, threads, 0); });
                EXPECT_TRUE(ok) << err;
                EXPECT_TRUE(f.matches()) << contiguous << " " << threads << " " << chunk;
                EXPECT_NE(err.find(std::string(" ") + (contiguous[0] == '1' ? "contiguous" : "interleaved") +
                                   " thread(s)"),
                          std::string::npos)
                    << err;
            }
        }
    }
}

// With zero total bytes both the page cache line and the timing summary are skipped, so stderr
// stays empty.
TEST(Dsv4Upload, NoJobsIsASilentSuccess) {
    std::vector<load_job> none;
    bool ok = false;
    const std::string err = vxg_test::capture_output(stderr, [&] { ok = dsv4_upload_parallel({}, none, 16, 0); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
}

TEST(Dsv4Upload, AnUnreadableShardFailsTheUploadWithItsLine) {
    UploadFixture f;
    {
        std::vector<load_job> jobs = f.jobs(100);
        // Starts as true, so the expected false has to come from the upload itself.
        bool ok = true;
        const std::string missing = f.dir.file("absent.bin");
        const std::string err =
            vxg_test::capture_output(stderr, [&] { ok = dsv4_upload_parallel({missing}, jobs, 3, 0); });
        // Several workers may fail to open the file before they see the shared flag, so the line
        // is searched for and not compared with the whole output.
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find("[dsv4] cannot open " + missing + "\n"), std::string::npos) << err;
    }
    {
        // The chunk exceeds every tensor, so there are three jobs, and the reversed order puts the
        // last tensor in front. Moved by 10, its 777 bytes start at 5170 and would end at 5947,
        // past the file end at 5937, so the read stops after 767 bytes.
        std::vector<load_job> jobs = f.jobs(100000);
        jobs.front().file_offset += 10;  // the last tensor's chunk now runs past the end
        bool ok = true;
        const std::string err = vxg_test::capture_output(stderr, [&] { ok = dsv4_upload_parallel({f.path}, jobs, 2, 0); });
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(" in " + f.path + ": unexpected EOF at offset "), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace vxg_dsv4
