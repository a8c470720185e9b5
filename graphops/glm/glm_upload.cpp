/*
 * Copies weight bytes from shard files into backend tensors with a pool of threads.
 * upload_parallel sorts the jobs and starts the workers, which claim jobs through a shared atomic
 * counter until none remain or one fails. Each job is read into a host buffer, either as one run
 * or as evenly spaced strips packed together by read_file_strips, and then written to its tensor.
 * The first failure sets a shared flag that stops the others before their next job.
 */
#include "glm/glm_upload.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "ggml-backend.h"

namespace vxg_glm {
namespace {

// Holds references to state owned by upload_parallel, which must therefore outlive the worker; its
// join ensures that.
struct upload_worker {
    const shard_files& files;
    const std::vector<load_job>& jobs;
    std::atomic<size_t>& next;
    std::atomic<bool>& failed;

    void run() {
        // Each worker opens its own handles, on first use, because a shared one would let threads
        // move each other's file position.
        std::vector<std::FILE*> open(files.size(), nullptr);
        std::vector<uint8_t> buffer, scratch;
        while (!failed.load()) {
            // The atomic increment gives each index to one worker. An index past the end means the
            // jobs are used up.
            const size_t i = next.fetch_add(1);
            if (i >= jobs.size()) break;
            if (!run_job(jobs[i], open, buffer, scratch)) {
                failed.store(true);
                break;
            }
        }
        for (std::FILE* f : open) {
            if (f != nullptr) std::fclose(f);
        }
    }

    bool run_job(const load_job& job, std::vector<std::FILE*>& open, std::vector<uint8_t>& buffer,
                 std::vector<uint8_t>& scratch) {
        if (job.file < 0 || size_t(job.file) >= files.size()) return false;
        const char* path = files[size_t(job.file)].c_str();
        std::FILE*& f = open[size_t(job.file)];
        if (f == nullptr) f = std::fopen(path, "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "[glm] cannot open %s\n", path);
            return false;
        }
        const size_t bytes = size_t(job.bytes);
        // A job outside its tensor would write another tensor's memory.
        if (job.bytes < 0 || job.tensor_offset < 0 || job.file_offset < 0 ||
            size_t(job.tensor_offset) > ggml_nbytes(job.tensor) ||
            bytes > ggml_nbytes(job.tensor) - size_t(job.tensor_offset)) {
            std::fprintf(stderr, "[glm] short read for %s: %zu bytes at offset %zu of %s\n", job.tensor->name,
                         bytes, size_t(job.file_offset), path);
            return false;
        }
        // The buffer only grows, so later jobs reuse it; bytes, not its size, limits the read.
        if (buffer.size() < bytes) buffer.resize(bytes, 0);
        bool ok = false;
        if (job.stride == 0 || job.strip == 0) {
            ok = fseeko(f, off_t(job.file_offset), SEEK_SET) == 0 && std::fread(buffer.data(), 1, bytes, f) == bytes;
        } else {
            ok = read_file_strips(f, uint64_t(job.file_offset), size_t(job.stride), size_t(job.strip), bytes,
                                  buffer.data(), scratch, kStripWindow);
        }
        if (!ok) {
            std::fprintf(stderr, "[glm] short read for %s: %zu bytes at offset %zu of %s\n", job.tensor->name,
                         bytes, size_t(job.file_offset), path);
            return false;
        }
        if (bytes > 0) ggml_backend_tensor_set(job.tensor, buffer.data(), size_t(job.tensor_offset), bytes);
        return true;
    }
};

}  // namespace

bool read_file_strips(std::FILE* file, uint64_t offset, size_t stride, size_t strip, size_t total, void* dst,
                      std::vector<uint8_t>& scratch, size_t window) {
    if (strip == 0 || file == nullptr || dst == nullptr || stride < strip || total == 0 || total % strip != 0 ||
        int64_t(offset) < 0) {
        return false;
    }
    const size_t strips = total / strip;
    // End of the last strip in the file. Keeping it within INT64_MAX means that the seek offsets
    // in the loop below cannot overflow.
    uint64_t last_end = 0;
    if (__builtin_mul_overflow(uint64_t(stride), uint64_t(strips - 1), &last_end) ||
        __builtin_add_overflow(last_end, uint64_t(strip), &last_end) ||
        __builtin_add_overflow(last_end, offset, &last_end) || last_end > uint64_t(INT64_MAX)) {
        return false;
    }
    // Strips whose span fits the window. Strip 100, stride 300 and window 450 give (450-100)/300+1
    // = 2, a span of 400 bytes. Raising the window to at least one strip keeps the result at 1 or
    // more.
    const size_t group = std::min(strips, (std::max(window, strip) - strip) / stride + 1);
    scratch.resize(strip + stride * (group - 1));
    auto* out = static_cast<uint8_t*>(dst);
    for (size_t k = 0; k < strips;) {
        const size_t n = std::min(group, strips - k);
        // The span stops at the last strip's end, so the gap after it need not exist in the file.
        const size_t span = strip + stride * (n - 1);
        if (fseeko(file, off_t(offset + uint64_t(k) * stride), SEEK_SET) != 0) return false;
        if (std::fread(scratch.data(), 1, span, file) != span) return false;
        for (size_t j = 0; j < n; ++j) std::memcpy(out + (k + j) * strip, scratch.data() + j * stride, strip);
        k += n;
    }
    return true;
}

int upload_worker_count(int threads, size_t jobs) {
    // A negative budget is clamped before the cast to size_t, and the result is at least 1 even
    // without jobs.
    return std::max(1, int(std::min<size_t>(size_t(std::max(threads, 0)), jobs)));
}

bool upload_parallel(const shard_files& files, std::vector<load_job>& jobs, int threads) {
    // Reorders the caller's vector, so that neighbouring claims read neighbouring parts of a file.
    std::sort(jobs.begin(), jobs.end(), [](const load_job& a, const load_job& b) {
        if (a.file != b.file) return a.file < b.file;
        return uint64_t(a.file_offset) < uint64_t(b.file_offset);
    });
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const int n = upload_worker_count(threads, jobs.size());
    std::vector<std::thread> workers;
    workers.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        workers.emplace_back([&] { upload_worker{files, jobs, next, failed}.run(); });
    }
    for (std::thread& t : workers) t.join();
    return !failed.load();
}

}  // namespace vxg_glm
