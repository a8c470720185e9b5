#pragma once
// File warming: reads chosen byte ranges of model files ahead of time on several
// threads so the page cache holds them, optionally touching the mapped pages too, and
// skipping chunks whose mapped pages are already resident. Also the exact positioned
// reads the warmers and the weight-upload workers share, and a plain page-touch walk.
// The one such module of the library: the GLM loader and the V4.1 executor use it too.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vxg_dsv4 {

struct file_warm_range {
    int32_t file = 0;              // index into the caller's path list
    uint64_t offset = 0;           // first byte in the file
    uint64_t length = 0;           // 0: nothing to do
    const void* mapped = nullptr;  // where byte `offset` is mapped, or null (read only)
};

struct file_warm_piece {
    uint64_t range = 0;   // index into the merged range list
    uint64_t offset = 0;  // absolute file offset
    uint64_t length = 0;
};

// One entry per worker, each the worker's pieces in order.
using file_warm_plan = std::vector<std::vector<file_warm_piece>>;

using file_warm_chunk_fn =
    std::function<void(int32_t worker, int32_t file, uint64_t offset, uint64_t length, bool was_read)>;

struct file_warm_options {
    int32_t threads = 1;         // below 1 counts as 1
    uint64_t chunk_bytes = 0;    // read size, buffer size and least share per worker; 0 counts as 1
    bool skip_resident = false;  // mapped ranges: skip chunks whose pages are all resident
    bool populate_mapped = false;  // mapped ranges: touch each chunk's pages afterwards
    const std::atomic<bool>* stop = nullptr;
    file_warm_chunk_fn on_chunk;
};

struct file_warm_result {
    bool ok = true;
    bool stopped = false;
    int32_t workers = 0;
    uint64_t bytes_planned = 0;
    uint64_t bytes_read = 0;
    uint64_t bytes_resident = 0;
    double seconds = 0.0;
    std::string error;
};

struct exact_read_result {
    bool ok = false;
    uint64_t bytes_done = 0;
    uint32_t retries = 0;
    int32_t error_number = 0;
    bool eof = false;
    bool bad_offset = false;  // offset arithmetic overflowed; reported as a seek error
};

struct exact_read_retry {
    uint32_t attempt = 0;  // 1..5
    uint64_t bytes_done = 0;
    uint64_t length = 0;
    uint64_t resume_offset = 0;
    int32_t error_number = 0;
    uint32_t backoff_ms = 0;
};

struct fread_status {
    uint64_t count = 0;
    int32_t error_number = 0;
    bool eof = false;
    bool seek_failed = false;
};

// Positioned read of (file offset, buffer, length): a byte count, or -1 with errno set.
using exact_read_fn = std::function<int64_t(uint64_t offset, void* buffer, uint64_t length)>;
using exact_read_retry_fn = std::function<void(const exact_read_retry&)>;
using sleep_ms_fn = std::function<void(uint32_t milliseconds)>;

// Drops empty ranges, sorts by (file, offset) and joins ranges that overlap or touch,
// mapped ones only where the mapping continues at the same displacement.
std::vector<file_warm_range> merge_file_warm_ranges(std::vector<file_warm_range> ranges);

// Spreads the bytes of the merged ranges over at most `threads` workers, each given at
// least min_bytes_per_worker (but for the remainder), shares differing by at most one.
file_warm_plan plan_file_warm(const std::vector<file_warm_range>& merged, int32_t threads,
                              uint64_t min_bytes_per_worker);

// Reads exactly length bytes at offset, continuing after short reads and retrying
// EINTR, ENOMEM and EAGAIN at most five times per call with a doubling backoff.
exact_read_result read_range_exact(void* buffer, uint64_t length, uint64_t offset, const exact_read_fn& read,
                                   const exact_read_retry_fn& on_retry, const sleep_ms_fn& sleep_ms);

// One positioned read through a stdio stream; the caller retries around it.
fread_status fread_at(std::FILE* stream, uint64_t offset, void* buffer, uint64_t length);

// Touches one byte of every page of the spans, in pieces of piece_bytes (at least 1)
// spread over up to `threads` threads.
void touch_prefault_spans(const std::vector<std::pair<const volatile char*, size_t>>& spans, int32_t threads,
                          size_t piece_bytes);

namespace file_warm_detail {

// The file operations the warmer is written over, so tests can script failures.
struct file_ops {
    virtual ~file_ops() = default;
    virtual int32_t open_read(const char* path) const = 0;  // descriptor, or -1 with errno
    virtual int64_t pread(int32_t fd, void* buffer, size_t length, uint64_t offset) const = 0;
    virtual void close(int32_t fd) const = 0;
};

struct system_file_ops final : file_ops {
    int32_t open_read(const char* path) const override;
    int64_t pread(int32_t fd, void* buffer, size_t length, uint64_t offset) const override;
    void close(int32_t fd) const override;
};

// One worker's descriptors, indexed by file, -1 until opened; closed when destroyed.
class warm_descriptors {
public:
    warm_descriptors(const file_ops& ops, size_t files) : ops_(&ops), fds_(files, -1) {}
    ~warm_descriptors();
    warm_descriptors(warm_descriptors&& o) noexcept : ops_(o.ops_), fds_(std::move(o.fds_)) { o.fds_.clear(); }
    warm_descriptors(const warm_descriptors&) = delete;
    warm_descriptors& operator=(const warm_descriptors&) = delete;
    warm_descriptors& operator=(warm_descriptors&&) = delete;

    int32_t& operator[](size_t file) { return fds_[file]; }
    void close_all();

private:
    const file_ops* ops_;
    std::vector<int32_t> fds_;
};

// The system page size, queried once per process; 4096 when the query gives nothing.
size_t page_size();

// Reads the first byte and the first byte of every later page starting in the range.
void populate(const void* address, uint64_t length);

// Whether every page of the range is resident; scratch is reused between calls.
bool fully_resident(const void* address, uint64_t length, std::vector<unsigned char>& scratch);

// Warms the ranges of the files named by paths. Reports problems in its result and
// never throws for them.
file_warm_result warm_file_ranges_with_io(const std::vector<std::string>& paths,
                                          const std::vector<file_warm_range>& ranges,
                                          const file_warm_options& options, const file_ops& ops);

}  // namespace file_warm_detail

}  // namespace vxg_dsv4
