#include "runtime/core/engram_io_pool.h"

#include <algorithm>
#include <stdexcept>

namespace vxg_dsv41 {

engram_io_pool::engram_io_pool(unsigned threads) {
    if (threads < 1 || threads > 32) throw std::runtime_error("Engram I/O threads must be in [1, 32]");
    try {
        for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
    } catch (...) {
        stop();
        throw;
    }
}

engram_io_pool::~engram_io_pool() {
    stop();
    job_ = nullptr;
    first_exception_ = nullptr;
    workers_.clear();
}

uint64_t engram_io_pool::warm(const void* address, size_t length) {
    if (length == 0) return 0;
    if (!address) throw std::runtime_error("Invalid Engram warming range");
    constexpr size_t kJobBytes = size_t(8) << 20;
    constexpr size_t kPage = 4096;
    const auto* base = static_cast<const volatile unsigned char*>(address);
    std::atomic<uint64_t> checksum{0};
    run(length / kJobBytes + (length % kJobBytes != 0 ? 1 : 0), [&](size_t j) {
        const size_t begin = j * kJobBytes;
        const size_t n = std::min(length - begin, kJobBytes);
        uint64_t sum = 0;
        for (size_t off = 0; off < n; off += kPage) sum += base[begin + off];
        sum += base[begin + n - 1];
        checksum.fetch_add(sum);
    });
    return checksum.load();
}

void engram_io_pool::stop() {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

void engram_io_pool::consume() {
    for (;;) {
        const size_t i = next_index_.fetch_add(1);
        if (i >= job_count_) return;
        try {
            job_(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (!first_exception_) first_exception_ = std::current_exception();
            return;
        }
    }
}

void engram_io_pool::run_pooled_locked(size_t n, std::function<void(size_t)> job) {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        job_ = std::move(job);
        job_count_ = n;
        next_index_.store(0);
        first_exception_ = nullptr;
        busy_workers_ = workers_.size();
        ++generation_;
    }
    work_cv_.notify_all();
    consume();
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(state_mutex_);
        done_cv_.wait(lock, [this] { return busy_workers_ == 0; });
        job_ = nullptr;
        failure = first_exception_;
    }
    if (failure) std::rethrow_exception(failure);
}

void engram_io_pool::worker_loop() {
    std::unique_lock<std::mutex> lock(state_mutex_);
    uint64_t last = 0;
    while (!stop_) {
        if (generation_ == last) {
            work_cv_.wait(lock);
            continue;
        }
        const uint64_t serving = generation_;
        lock.unlock();
        consume();
        lock.lock();
        if (--busy_workers_ == 0) done_cv_.notify_all();
        last = serving;
    }
}

}  // namespace vxg_dsv41
