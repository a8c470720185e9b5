/*
 * Tests the reading and page-touching helpers without a real model file. A Script stands behind
 * read_range_exact, answers each read from a list of steps and records offsets, retries and
 * pauses, so the tests can check the exact course of a call. fread_at runs on a temporary file.
 * The page walks run on memory with an inaccessible page behind it, where one step too far crashes
 * the test.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "deepseek/dsv4_warm.h"

namespace {

using vxg_dsv4::exact_read_result;
using vxg_dsv4::exact_read_retry;
using vxg_dsv4::read_range_exact;

// One scripted answer of the read function: a byte count, or -1 with an errno.
struct Step {
    int64_t ret;
    // Used only when ret is negative, so {4} alone means a read of four bytes.
    int err = 0;
};

// Plays its steps in order; once they run out, a read delivers all it was asked for. The vectors
// below record what the reader did, and next is not reset between runs.
struct Script {
    std::vector<Step> steps;
    // Each byte holds its own index, so a copy from a wrong offset shows up in memcmp.
    std::vector<unsigned char> source = std::vector<unsigned char>(256);
    size_t next = 0;
    std::vector<uint64_t> read_offsets;
    std::vector<exact_read_retry> retries;
    std::vector<uint32_t> sleeps;

    Script() { std::iota(source.begin(), source.end(), static_cast<unsigned char>(0)); }

    exact_read_result run(void* buf, uint64_t len, uint64_t off) {
        return read_range_exact(
            buf, len, off,
            [&](uint64_t pos, void* out, uint64_t n) -> int64_t {
                read_offsets.push_back(pos);
                const Step s = next < steps.size() ? steps[next++] : Step{int64_t(n)};
                if (s.ret < 0) {
                    errno = s.err;
                    return -1;
                }
                // A step may claim more bytes than asked. The copy is held to the request so the
                // buffer is not overrun, while the false count is still returned.
                const size_t copy = std::min<size_t>(size_t(s.ret), size_t(n));
                // The wrap at 128 leaves at least 128 source bytes after the start, more than
                // these tests read at once.
                std::memcpy(out, source.data() + pos % 128, copy);
                return s.ret;
            },
            [&](const exact_read_retry& r) { retries.push_back(r); }, [&](uint32_t ms) { sleeps.push_back(ms); });
    }
};

std::vector<Step> repeat(Step s, int n) { return std::vector<Step>(size_t(n), s); }

TEST(ReadRangeExact, TransientErrorsRetryFiveTimesWithDoublingBackoff) {
    for (int err : {EINTR, EAGAIN, ENOMEM}) {
        SCOPED_TRACE(std::strerror(err));
        {
            Script s;
            // Five failures use up the budget exactly; the sixth read finds no step left and
            // delivers all 16 bytes.
            s.steps = repeat({-1, err}, 5);
            unsigned char buf[16];
            const exact_read_result r = s.run(buf, 16, 3);
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(r.retries, 5u);
            EXPECT_EQ(r.bytes_done, 16u);
            EXPECT_EQ(std::memcmp(buf, s.source.data() + 3, 16), 0);
        }
        Script s;
        // One failure more: the sixth has no retry left, so its errno comes back while retries
        // stays at 5.
        s.steps = repeat({-1, err}, 6);
        unsigned char buf[16];
        const exact_read_result r = s.run(buf, 16, 3);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error_number, err);
        EXPECT_EQ(r.retries, 5u);
        EXPECT_FALSE(r.eof);
        EXPECT_FALSE(r.bad_offset);
        ASSERT_EQ(s.retries.size(), 5u);
        EXPECT_EQ(s.sleeps, (std::vector<uint32_t>{10, 20, 40, 80, 160}));
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(s.retries[i].attempt, i + 1);
            EXPECT_EQ(s.retries[i].backoff_ms, s.sleeps[i]);
            EXPECT_EQ(s.retries[i].error_number, err);
            EXPECT_EQ(s.retries[i].length, 16u);
            // Nothing had been read, so each retry resumes at the starting offset.
            EXPECT_EQ(s.retries[i].resume_offset, 3u);
        }
    }
}

TEST(ReadRangeExact, ShortReadsContinueAndProgressKeepsTheRetryBudget) {
    Script s;
    // Six failures with 4 + 5 bytes of progress between them. The five retries are counted over
    // the whole call, so the last EINTR ends it at 9 bytes.
    s.steps = {{4}, {-1, EINTR}, {5}, {-1, EAGAIN}, {-1, EINTR}, {-1, EINTR}, {-1, EINTR}, {-1, EINTR}};
    unsigned char buf[32];
    const exact_read_result r = s.run(buf, 32, 10);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.retries, 5u);
    EXPECT_EQ(r.bytes_done, 9u);
    ASSERT_EQ(s.retries.size(), 5u);
    EXPECT_EQ(s.retries[0].bytes_done, 4u);
    // 10 + 4 bytes done gives 14; after the next 5 bytes the resume point is 19.
    EXPECT_EQ(s.retries[0].resume_offset, 14u);
    EXPECT_EQ(s.retries[1].resume_offset, 19u);
    EXPECT_EQ(s.read_offsets.front(), 10u);

    Script shorts;
    shorts.steps = {{1}, {7}, {3}};
    const exact_read_result ok = shorts.run(buf, 20, 0);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.retries, 0u);
    EXPECT_TRUE(shorts.retries.empty());
    // The three short reads add up to 11, and the fourth, beyond the script, fetches the remaining
    // 9.
    EXPECT_EQ(shorts.read_offsets, (std::vector<uint64_t>{0, 1, 8, 11}));
    EXPECT_EQ(std::memcmp(buf, shorts.source.data(), 20), 0);
}

TEST(ReadRangeExact, Failures) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        uint64_t length, offset;
        int err;
        bool eof, bad_offset;
        uint64_t done;
    };
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    const uint64_t big = uint64_t(std::numeric_limits<int64_t>::max());
    // In the first row, 2 of 8 bytes arrive, then 9 are claimed where 6 remain, so the result
    // stays at 2. The row beyond signed offsets fits in 64 bits but leaves room for only 3 of its
    // 8 bytes.
    const Case cases[] = {
        {"more than asked", {{2}, {9}}, 8, 0, EIO, false, false, 2},
        {"end of file", {{3}, {0}}, 8, 0, 0, true, false, 3},
        {"-1 without errno", {{-1, 0}}, 8, 0, 0, true, false, 0},
        {"other errno at once", {{-1, EBADF}}, 8, 0, EBADF, false, false, 0},
        {"EIO at once", {{-1, EIO}}, 8, 0, EIO, false, false, 0},
        {"offset wraps 64 bits", {}, 8, top - 3, EOVERFLOW, false, true, 0},
        {"beyond signed offsets", {}, 8, big - 3, EOVERFLOW, false, true, 0},
        {"past signed offsets", {}, 1, big + 1, EOVERFLOW, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.steps = c.steps;
        unsigned char buf[16];
        const exact_read_result r = s.run(buf, c.length, c.offset);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error_number, c.err);
        EXPECT_EQ(r.eof, c.eof);
        EXPECT_EQ(r.bad_offset, c.bad_offset);
        EXPECT_EQ(r.bytes_done, c.done);
        EXPECT_EQ(r.retries, 0u);
        EXPECT_TRUE(s.retries.empty());
        // Bad offsets must be refused before the read function is called at all.
        if (c.bad_offset) EXPECT_TRUE(s.read_offsets.empty());
    }
    Script none;
    // An empty read succeeds even with a null buffer at the highest offset.
    EXPECT_TRUE(none.run(nullptr, 0, top).ok);
    EXPECT_TRUE(none.read_offsets.empty());
}

TEST(FreadAt, ReadsAtTheOffsetReportsEndOfFileAndRefusesHugeOffsets) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> data(100);
    std::iota(data.begin(), data.end(), static_cast<unsigned char>(1));
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    unsigned char buf[40];

    // The stream was just written, and C requires a seek before reading from it; fread_at does
    // that seek itself.
    vxg_dsv4::fread_status st = vxg_dsv4::fread_at(f, 30, buf, 20);
    EXPECT_EQ(st.count, 20u);
    EXPECT_EQ(st.error_number, 0);
    EXPECT_FALSE(st.eof);
    EXPECT_EQ(std::memcmp(buf, data.data() + 30, 20), 0);

    // Only 10 of the 40 bytes lie before the end at 100, so the count is short and eof is set
    // without an error.
    st = vxg_dsv4::fread_at(f, 90, buf, 40);
    EXPECT_EQ(st.count, 10u);
    EXPECT_TRUE(st.eof);
    EXPECT_FALSE(st.seek_failed);

    // The end-of-file indicator of the last call does not leak into the next.
    st = vxg_dsv4::fread_at(f, 0, buf, 4);
    EXPECT_EQ(st.count, 4u);
    EXPECT_FALSE(st.eof);

    // The range ends two bytes past the signed limit, so it is refused before the seek.
    st = vxg_dsv4::fread_at(f, uint64_t(std::numeric_limits<int64_t>::max()) - 2, buf, 4);
    EXPECT_EQ(st.count, 0u);
    EXPECT_EQ(st.error_number, EOVERFLOW);
    EXPECT_TRUE(st.seek_failed);
    std::fclose(f);
}

// Pages mapped with a guard page behind them: a touch that reads past its range faults.
struct GuardedPages {
    // Declared first, since the constructor computes the mapping size from it. The object owns its
    // mapping and must not be copied, or it would be unmapped twice.
    size_t page = vxg_dsv4::file_warm_detail::page_size();
    size_t n;
    char* base = nullptr;
    explicit GuardedPages(size_t pages) : n(pages) {
        void* p = mmap(nullptr, (n + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Leaves base null, which the test asserts on and the destructor skips.
        if (p == MAP_FAILED) return;
        base = static_cast<char*>(p);
        mprotect(base + n * page, page, PROT_NONE);
    }
    ~GuardedPages() {
        if (base) munmap(base, (n + 1) * page);
    }
};

TEST(PageTouch, WalksStayInsideTheirSpans) {
    GuardedPages g(5);
    ASSERT_NE(g.base, nullptr);
    const size_t len = 5 * g.page;
    // Pieces of 5000 bytes do not line up with pages, one span is empty and one starts a byte in,
    // yet all of them must stop before the guard page.
    vxg_dsv4::touch_prefault_spans({{g.base, len}, {g.base + 7, 0}, {g.base + 1, len - 1}}, 3, 5000);
    // With zero threads the call returns without touching a page.
    vxg_dsv4::touch_prefault_spans({{g.base, len}}, 0, 4096);
    vxg_dsv4::file_warm_detail::populate(g.base + 1, len - 1);
    // From the last byte the next page boundary is at offset 1, which equals the length, so the
    // guard page is not touched.
    vxg_dsv4::file_warm_detail::populate(g.base + len - 1, 1);
    vxg_dsv4::file_warm_detail::populate(nullptr, 5);

    std::vector<unsigned char> scratch;
    std::memset(g.base, 1, len);  // written pages are resident
    EXPECT_TRUE(vxg_dsv4::file_warm_detail::fully_resident(g.base + 3, len - 3, scratch));
    // The start at 3 is rounded down to the page, so all five pages get an entry.
    EXPECT_EQ(scratch.size(), 5u);
    EXPECT_FALSE(vxg_dsv4::file_warm_detail::fully_resident(g.base, 0, scratch));
    EXPECT_FALSE(vxg_dsv4::file_warm_detail::fully_resident(nullptr, 10, scratch));
    // The guard page was never written and an unmapped range is not resident.
    EXPECT_FALSE(vxg_dsv4::file_warm_detail::fully_resident(g.base, len + 1, scratch));
}

}  // namespace
