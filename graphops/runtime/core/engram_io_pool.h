#pragma once
// A small fixed pool of threads for blocking page-touching and file I/O. One indexed
// job runs at a time; the calling thread is one of the workers.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vxg_dsv41 {

class engram_io_pool {
public:
    explicit engram_io_pool(unsigned threads);
    ~engram_io_pool();
    engram_io_pool(const engram_io_pool&) = delete;
    engram_io_pool& operator=(const engram_io_pool&) = delete;

    // Calls f(0) .. f(n-1) spread over the pool and the caller; rethrows the first exception.
    template <class F>
    void run(size_t n, F f) {
        if (n == 0) return;
        std::lock_guard<std::mutex> run_lock(run_mutex_);
        if (n == 1 || workers_.empty()) {
            for (size_t i = 0; i < n; ++i) f(i);
            return;
        }
        run_pooled_locked(n, std::function<void(size_t)>(std::move(f)));
    }

    // Touches one byte per 4 KiB of [address, address + length) and each 8 MiB job's last
    // byte on the pool; the checksum only keeps the reads from being dropped.
    uint64_t warm(const void* address, size_t length);

    // Claims indices of the current job until its count is reached.
    void consume();
    void stop();

    size_t worker_count() const { return workers_.size(); }
    // For callers that drive the run protocol themselves (hold it for the whole run).
    std::mutex& run_mutex() { return run_mutex_; }
    // Steps 4 to 6 of a pooled run; the caller holds run_mutex().
    void run_pooled_locked(size_t n, std::function<void(size_t)> job);

private:
    void worker_loop();

    std::vector<std::thread> workers_;
    std::mutex run_mutex_;
    std::mutex state_mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::function<void(size_t)> job_;
    std::atomic<size_t> next_index_{0};
    size_t job_count_ = 0;
    size_t busy_workers_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::exception_ptr first_exception_;
};

}  // namespace vxg_dsv41
