// The executor's rank pool: one thread per rank but the first, which is the caller.

#include "deepseek/tp_executor.h"

namespace vxg_dsv41_tp {

workers::workers(int ranks) : ranks_(ranks < 1 ? 1 : ranks) {
    try {
        for (int i = 1; i < ranks_; ++i) threads_.emplace_back([this, i] { loop(i); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable thread
        // terminates the program, so threads already started are joined here.
        stop();
        throw;
    }
}

workers::~workers() { stop(); }

void workers::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void workers::loop(int index) {
    uint64_t seen = 0;
    for (;;) {
        const std::function<void(int)>* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Each run raises generation_, so comparing it with the last one seen starts a worker
            // once per job and ignores spurious wakeups.
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            job = job_;
        }
        std::exception_ptr failure;
        try {
            (*job)(index);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure && !error_) error_ = failure;
        if (--running_ == 0) done_.notify_all();
    }
}

// Stores only the address of job, which stays valid because run returns after running_ has reached
// 0. There is one job slot, so calls must not overlap.
void workers::run(const std::function<void(int)>& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = nullptr;
        job_ = &job;
        running_ = ranks_ - 1;
        ++generation_;
    }
    wake_.notify_all();
    std::exception_ptr own;
    try {
        job(0);
    } catch (...) {
        own = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
    // A worker's failure takes precedence over the caller's own; either way error_ is cleared for
    // the next run.
    if (own && !error_) error_ = own;
    std::exception_ptr failure = error_;
    error_ = nullptr;
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vxg_dsv41_tp
