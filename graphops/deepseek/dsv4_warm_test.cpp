/*
 * Runs the whole file warmer against a small generated model file. The fixture writes and maps the
 * file, and warm passes ranges and options to warm_file_ranges_with_io using the real file
 * operations. The tests compare the planned, read and resident byte counts in the result, the
 * chunk callbacks and the exact error texts. A last test swaps in file operations whose reads fail
 * each time, to follow the retry lines on stderr.
 */
#include "deepseek/dsv4_warm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/capture_output.h"
#include "testing/dsv4_kit.h"
#include "testing/gguf_kit.h"
#include "testing/temp_dir.h"

namespace {

using vxg_dsv4::file_warm_options;
using vxg_dsv4::file_warm_range;
using vxg_dsv4::file_warm_result;
using vxg_dsv4::file_warm_detail::system_file_ops;
using vxg_dsv4::file_warm_detail::warm_file_ranges_with_io;

// A V4.1 kit model written to one file, mapped read-only.
class WarmKitFile : public ::testing::Test {
protected:
    void SetUp() override {
        const auto paths = vxg_test::write_gguf_shards(vxg_test::make_dsv4_kit(vxg_test::dsv4_tiny_config(true)),
                                                       dir_.path(), "kit", 1);
        ASSERT_EQ(paths.size(), 1u);
        path_ = paths[0];
        size_ = uint64_t(vxg_test::file_size(path_));
        // The tests below cut ranges and chunks out of the file, so it must not be tiny.
        ASSERT_GT(size_, 64u * 1024);
        const int fd = ::open(path_.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        void* p = mmap(nullptr, size_t(size_), PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        // A mapping outlives the closing of its descriptor. map_ is set only after this check, so
        // TearDown never unmaps a failed mapping.
        ASSERT_NE(p, MAP_FAILED);
        map_ = static_cast<const char*>(p);
    }
    void TearDown() override {
        if (map_) munmap(const_cast<char*>(map_), size_t(size_));
    }

    file_warm_result warm(const std::vector<file_warm_range>& ranges, const file_warm_options& o) {
        // The list holds one path, so file index 0 is the only valid one.
        return warm_file_ranges_with_io({path_}, ranges, o, system_file_ops{});
    }
    static file_warm_options options(int threads, uint64_t chunk) {
        file_warm_options o;
        o.threads = threads;
        o.chunk_bytes = chunk;
        // On by default here; the test that wants each chunk really read turns it off.
        o.skip_resident = true;
        return o;
    }

    vxg_test::TempDir dir_;
    std::string path_;
    uint64_t size_ = 0;
    const char* map_ = nullptr;
};

TEST_F(WarmKitFile, ARangePastTheEndNamesThePathAndAnUnexpectedEof) {
    // One worker, so the chunk that meets the end is the first to fail.
    const file_warm_result r = warm({{0, size_ - 100, 200, nullptr}}, options(1, 64));
    EXPECT_FALSE(r.ok);
    // The range starts 100 bytes before the end. The first 64-byte chunk fits, and the second gets
    // the last 36 and then hits the end, so the offset named is the file size.
    EXPECT_EQ(r.error, path_ + ": unexpected EOF at offset " + std::to_string(size_) +
                           ": 36/64 bytes read, retries=0, errno=0");
    // The chunk before the end was read and stays counted.
    EXPECT_EQ(r.bytes_planned, 200u);
    // The 36 bytes of the broken chunk are not counted.
    EXPECT_EQ(r.bytes_read, 64u);

    // With several workers the first failure wins; every text still names the path.
    const file_warm_result many = warm({{0, size_ - 10, 100, nullptr}}, options(4, 16));
    EXPECT_FALSE(many.ok);
    // Which chunk fails first depends on thread timing, so only the start of the text is compared.
    EXPECT_EQ(many.error.rfind(path_ + ": unexpected EOF at offset ", 0), 0u) << many.error;
}

TEST_F(WarmKitFile, AStopFlagAlreadySetReadsNothingAndStaysOk) {
    // The options hold only a pointer to this flag, so it must outlive the call.
    std::atomic<bool> stop{true};
    file_warm_options o = options(4, 4096);
    o.stop = &stop;
    // A plain int is enough because no callback is expected; a run with active workers would need
    // a lock, as in the test further down.
    int chunks = 0;
    o.on_chunk = [&](int32_t, int32_t, uint64_t, uint64_t, bool) { ++chunks; };
    const file_warm_result r = warm({{0, 0, size_, nullptr}}, o);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.bytes_read, 0u);
    EXPECT_EQ(chunks, 0);
    // The plan is made regardless of the flag, so the full size is still reported.
    EXPECT_EQ(r.bytes_planned, size_);
}

TEST_F(WarmKitFile, TouchedMappedRangesCountAsResidentAndEveryPlannedByteIsAccounted) {
    // Touches the mapping first so that its pages are resident when the warmer asks.
    vxg_dsv4::file_warm_detail::populate(map_, size_);
    const uint64_t half = size_ / 2;
    file_warm_options o = options(3, 8192);
    o.populate_mapped = true;
    const file_warm_result mapped = warm({{0, 0, size_, map_}}, o);
    ASSERT_TRUE(mapped.ok) << mapped.error;
    EXPECT_EQ(mapped.bytes_resident, size_);
    EXPECT_EQ(mapped.bytes_read, 0u);

    // The same bytes once mapped and once not: never merged, the unmapped ones are read.
    const file_warm_result mixed = warm({{0, 0, half, map_}, {0, 0, half, nullptr}, {0, half, 0, nullptr}}, o);
    ASSERT_TRUE(mixed.ok) << mixed.error;
    EXPECT_EQ(mixed.bytes_planned, 2 * half);
    EXPECT_EQ(mixed.bytes_read + mixed.bytes_resident, mixed.bytes_planned);
    // The mapped half counts as resident, while the unmapped half has no address to ask about and
    // is read. The empty range adds nothing.
    EXPECT_EQ(mixed.bytes_read, half);
}

TEST_F(WarmKitFile, OneThreadAndManyAgreeAndEveryByteIsSeenOnce) {
    std::mt19937 rng(5);
    std::vector<file_warm_range> ranges;
    for (int i = 0; i < 12; ++i) {
        const uint64_t off = rng() % size_;
        // Clips the length at the end of the file, so none of the ranges can cause an end-of-file
        // error; zero lengths may occur.
        const uint64_t len = std::min<uint64_t>(rng() % 20000, size_ - off);
        // Mapped ranges all point into the same mapping, so overlapping ones continue each other
        // and can be merged.
        ranges.push_back({0, off, len, rng() % 2 ? map_ + off : nullptr});
    }
    uint64_t merged_bytes = 0;
    for (const auto& r : vxg_dsv4::merge_file_warm_ranges(ranges)) merged_bytes += r.length;
    // A byte is warmed once for each kind (mapped, not mapped) of range that covers it.
    std::vector<int> expected(static_cast<size_t>(size_));
    {
        // One map per kind, each holding 0 or 1 however many ranges overlap; their sum says how
        // often a byte must be seen: 0, 1 or 2.
        std::vector<char> mapped(static_cast<size_t>(size_)), plain(static_cast<size_t>(size_));
        for (const auto& r : ranges)
            for (uint64_t b = r.offset; b < r.offset + r.length; ++b) (r.mapped ? mapped : plain)[size_t(b)] = 1;
        for (size_t b = 0; b < expected.size(); ++b) expected[b] = mapped[b] + plain[b];
    }
    // Keeps the one-thread result as the reference for the runs with more threads.
    file_warm_result first;
    for (int threads : {1, 2, 7}) {
        SCOPED_TRACE(threads);
        // The callback runs on several workers at once, so the counters need this lock.
        std::mutex mu;
        std::vector<int> seen(static_cast<size_t>(size_));
        file_warm_options o = options(threads, 3000);
        // With residency ignored, even mapped chunks have to be read, so was_read must be true for
        // each one.
        o.skip_resident = false;
        o.on_chunk = [&](int32_t worker, int32_t file, uint64_t off, uint64_t len, bool was_read) {
            std::lock_guard<std::mutex> lock(mu);
            EXPECT_LT(worker, threads);
            EXPECT_EQ(file, 0);
            EXPECT_TRUE(was_read);
            EXPECT_LE(len, 3000u);
            for (uint64_t b = off; b < off + len; ++b) ++seen[size_t(b)];
        };
        const file_warm_result r = warm(ranges, o);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.bytes_planned, merged_bytes);
        EXPECT_EQ(r.bytes_read, merged_bytes);
        // Catches both gaps and double work, which the byte totals alone could hide by cancelling
        // out.
        EXPECT_EQ(seen, expected);
        if (threads == 1) {
            first = r;
            EXPECT_EQ(r.workers, 1);
        } else {
            EXPECT_EQ(r.bytes_read, first.bytes_read);
            EXPECT_EQ(r.bytes_resident, first.bytes_resident);
            EXPECT_GT(r.workers, 1);
        }
    }
}

TEST_F(WarmKitFile, FailuresAreReportedNotThrown) {
    // A list with only empty ranges is a success that starts no workers.
    const file_warm_result empty = warm({{0, 5, 0, nullptr}}, options(4, 64));
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.workers, 0);
    EXPECT_EQ(empty.seconds, 0.0);
    EXPECT_EQ(empty.bytes_planned, 0u);

    const file_warm_result index = warm({{0, 0, 10, nullptr}, {1, 0, 7, nullptr}}, options(4, 64));
    EXPECT_FALSE(index.ok);
    EXPECT_EQ(index.error, "warm range names file index 1 of 1");
    // The sum 10 + 7 is reported although the bad index stops the run before a worker starts.
    EXPECT_EQ(index.bytes_planned, 17u);
    EXPECT_EQ(index.workers, 0);

    const std::string missing = dir_.file("missing.gguf");
    const file_warm_result open =
        warm_file_ranges_with_io({missing}, {{0, 0, 10, nullptr}}, options(2, 64), system_file_ops{});
    EXPECT_FALSE(open.ok);
    EXPECT_EQ(open.error, "cannot open " + missing + " for warming: " + std::strerror(ENOENT));

    file_warm_options o = options(3, 64);
    // An exception must not leave a worker thread, as that would end the process; it has to come
    // back as error text.
    o.on_chunk = [](int32_t, int32_t, uint64_t, uint64_t, bool) { throw std::runtime_error("observer broke"); };
    const file_warm_result thrown = warm({{0, 0, 1000, nullptr}}, o);
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.error, "warm worker failed: observer broke");
}

// Reads of one file that are interrupted every time.
struct InterruptedReads final : vxg_dsv4::file_warm_detail::file_ops {
    // Mutable because the interface methods are const, and atomic so that calls from worker
    // threads can count.
    mutable std::atomic<int> opened{0}, closed{0};
    // Made-up descriptor numbers; they only return to this class and never reach the system.
    int32_t open_read(const char*) const override { return 100 + opened++; }
    int64_t pread(int32_t, void*, size_t, uint64_t) const override {
        errno = EINTR;
        return -1;
    }
    void close(int32_t) const override { ++closed; }
};

TEST(FileWarm, AReadInterruptedSixTimesFailsAfterFiveRetryLines) {
    InterruptedReads ops;
    file_warm_result r;
    // The retry lines go to stderr, so the run is wrapped to catch them.
    const std::string err = vxg_test::capture_output(stderr, [&] {
        r = warm_file_ranges_with_io({"/models/a.gguf"}, {{0, 4096, 64, nullptr}}, {1, 64, true, false, nullptr, {}},
                                     ops);
    });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::string("/models/a.gguf: read error at offset 4096: 0/64 bytes read, retries=5, errno=") +
                           std::to_string(EINTR) + " (" + std::strerror(EINTR) + ")");
    for (int k = 1; k <= 5; ++k) {
        const std::string line = "[dsv4] warm read retry " + std::to_string(k) +
                                 "/5: 0/64 bytes read, resume offset 4096 of /models/a.gguf, errno=" +
                                 std::to_string(EINTR) + " (" + std::strerror(EINTR) +
                                 "), backoff=" + std::to_string(10 << (k - 1)) + "ms\n";
        EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err;
    }
    // The sixth failure ends the read and must not announce another retry.
    EXPECT_EQ(err.find("retry 6/5"), std::string::npos);
    EXPECT_EQ(ops.opened.load(), 1);
    // The descriptor is closed on the failure path too, exactly once.
    EXPECT_EQ(ops.closed.load(), 1);
}

}  // namespace
