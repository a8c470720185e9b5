/*
 * Holds the low-level reads and page touches used for warming files into memory. read_range_exact
 * drives a caller's read function until a range is complete, retrying passing errors with growing
 * pauses, while fread_at does a single seek and read on a stdio stream. touch_prefault_spans
 * spreads page touches over a short-lived team of threads. The detail part wraps the system file
 * calls, closes descriptors, touches mapped pages and asks the kernel whether they are resident.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <thread>

#include "deepseek/dsv4_warm.h"

namespace vxg_dsv4 {

namespace {

constexpr uint64_t kMaxFileOffset = uint64_t(std::numeric_limits<int64_t>::max());
// This budget is for one whole call of read_range_exact; progress in between does not refill it.
constexpr uint32_t kMaxRetries = 5;

bool transient(int err) { return err == EINTR || err == ENOMEM || err == EAGAIN; }

}  // namespace

exact_read_result read_range_exact(void* buffer, uint64_t length, uint64_t offset, const exact_read_fn& read,
                                   const exact_read_retry_fn& on_retry, const sleep_ms_fn& sleep_ms) {
    exact_read_result res;
    // Compares by subtraction, since offset + length could itself wrap. With offset 2^64 - 4 and
    // length 8, 8 > 3 is refused.
    if (length > std::numeric_limits<uint64_t>::max() - offset) {
        res.error_number = EOVERFLOW;
        res.bad_offset = true;
        return res;
    }
    // An empty range succeeds without a read, so the buffer may be null and the offset may even
    // lie above the signed limit.
    if (length == 0) {
        res.ok = true;
        return res;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    for (;;) {
        // Stored at the top of each round so that the failure returns below report the progress
        // made so far.
        res.bytes_done = done;
        const uint64_t pos = offset + done;
        const uint64_t remaining = length - done;
        // The first test guards the second: with pos within the limit, the subtraction cannot
        // wrap.
        if (pos > kMaxFileOffset || remaining > kMaxFileOffset - pos) {
            res.error_number = EOVERFLOW;
            res.bad_offset = true;
            return res;
        }
        // Cleared so that a -1 that sets no errno can be told apart, and copied right after the
        // read before another call can change it.
        errno = 0;
        const int64_t n = read(pos, out + done, remaining);
        const int err = errno;
        // A count above the request is an I/O error, and none of it is added to bytes_done.
        if (n > 0 && uint64_t(n) > remaining) {
            res.error_number = EIO;
            return res;
        }
        if (n == 0 || (n < 0 && err == 0)) {
            res.eof = true;
            return res;
        }
        if (n > 0) {
            done += uint64_t(n);
            if (done == length) {
                res.bytes_done = done;
                res.ok = true;
                return res;
            }
            continue;
        }
        // The sixth passing error ends the call: five retries are spent by then, and its errno is
        // the one reported.
        if (!transient(err) || res.retries == kMaxRetries) {
            res.error_number = err;
            return res;
        }
        exact_read_retry r;
        r.attempt = res.retries + 1;
        r.bytes_done = done;
        r.length = length;
        r.resume_offset = pos;
        r.error_number = err;
        // Doubles from 10 ms: 10, 20, 40, 80, 160. The counter goes up only after the callbacks,
        // so the first pause is 10.
        r.backoff_ms = 10u << res.retries;
        if (on_retry) on_retry(r);
        if (sleep_ms) sleep_ms(r.backoff_ms);
        ++res.retries;
    }
}

fread_status fread_at(std::FILE* stream, uint64_t offset, void* buffer, uint64_t length) {
    fread_status st;
    // A leftover end-of-file or error mark would otherwise show up in this call's status.
    std::clearerr(stream);
    errno = 0;
    if (offset > kMaxFileOffset || length > kMaxFileOffset - offset) {
        st.error_number = EOVERFLOW;
        st.seek_failed = true;
        return st;
    }
    if (fseeko(stream, off_t(offset), SEEK_SET) != 0) {
        st.error_number = errno != 0 ? errno : EIO;
        st.seek_failed = true;
        return st;
    }
    errno = 0;
    st.count = std::fread(buffer, 1, size_t(length), stream);
    if (std::ferror(stream)) st.error_number = errno != 0 ? errno : EIO;
    // Set only when the read ran into the end; a read that stops exactly at the last byte leaves
    // it false.
    st.eof = std::feof(stream) != 0;
    return st;
}

void touch_prefault_spans(const std::vector<std::pair<const volatile char*, size_t>>& spans, int32_t threads,
                          size_t piece_bytes) {
    std::vector<std::pair<const volatile char*, size_t>> pieces;
    // Cuts each span into pieces: 20480 bytes at 5000 give five, the last of 480. piece_bytes must
    // be above zero, or k would not advance.
    for (const auto& [addr, len] : spans)
        for (size_t k = 0; k < len; k += piece_bytes) pieces.emplace_back(addr + k, std::min(len - k, piece_bytes));
    // No more threads than pieces; an empty list or a thread count below one returns without
    // touching anything.
    const int64_t workers = std::min<int64_t>(threads, int64_t(pieces.size()));
    if (workers < 1) return;
    // Shared ticket counter: fetch_add hands each index to one worker, so a slow piece does not
    // hold up the others.
    std::atomic<size_t> next{0};
    auto body = [&] {
        unsigned char sink = 0;
        for (size_t i; (i = next.fetch_add(1)) < pieces.size();)
            for (size_t off = 0; off < pieces[i].second; off += 4096) sink ^= static_cast<unsigned char>(pieces[i].first[off]);
        static_cast<void>(sink);
    };
    std::vector<std::thread> team;
    // If a thread cannot start, those already running must be joined first, because destroying a
    // joinable std::thread ends the process.
    try {
        for (int64_t w = 0; w < workers; ++w) team.emplace_back(body);
    } catch (...) {
        for (std::thread& t : team) t.join();
        throw;
    }
    for (std::thread& t : team) t.join();
}

namespace file_warm_detail {

int32_t system_file_ops::open_read(const char* path) const { return ::open(path, O_RDONLY | O_CLOEXEC); }

int64_t system_file_ops::pread(int32_t fd, void* buffer, size_t length, uint64_t offset) const {
    return int64_t(::pread(fd, buffer, length, off_t(offset)));
}

void system_file_ops::close(int32_t fd) const { ::close(fd); }

warm_descriptors::~warm_descriptors() { close_all(); }

// Setting -1 makes a second call do nothing, so closing early and then running the destructor
// closes each descriptor once. The ops object must still be alive at that point.
void warm_descriptors::close_all() {
    for (int32_t& fd : fds_) {
        if (fd >= 0) ops_->close(fd);
        fd = -1;
    }
}

size_t page_size() {
    static const size_t size = [] {
        const long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? size_t(v) : size_t(4096);
    }();
    return size;
}

void populate(const void* address, uint64_t length) {
    if (!address || length == 0) return;
    const size_t page = page_size();
    const auto* p = static_cast<const volatile unsigned char*>(address);
    unsigned char sink = p[0];
    // Jumps to the next page boundary, then goes page by page. At one byte into a 4096-byte page
    // the touches are at offsets 0, 4095, 8191, so each page is read once and nothing past length.
    // The volatile pointer keeps the reads from being dropped.
    for (uint64_t off = page - uintptr_t(address) % page; off < length; off += page) sink ^= p[off];
    static_cast<void>(sink);
}

bool fully_resident(const void* address, uint64_t length, std::vector<unsigned char>& scratch) {
    if (!address || length == 0) return false;
    const size_t page = page_size();
    // mincore needs a page-aligned start, so the base is rounded down and the span grows by the
    // same amount.
    const uintptr_t base = uintptr_t(address) / page * page;
    const uint64_t span = uintptr_t(address) + length - base;
    scratch.resize(size_t(span / page + (span % page != 0 ? 1 : 0)));
    // A failed call, as for a range with unmapped pages, counts as not resident.
    if (mincore(reinterpret_cast<void*>(base), size_t(span), scratch.data()) != 0) return false;
    // Only the lowest bit of each entry is defined. The answer is a snapshot, since the kernel may
    // evict pages later.
    for (unsigned char v : scratch)
        if ((v & 1u) == 0) return false;
    return true;
}

}  // namespace file_warm_detail

}  // namespace vxg_dsv4
