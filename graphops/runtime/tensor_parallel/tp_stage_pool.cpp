/*
 * Runs f(0) to f(n - 1) in parallel, index 0 on the calling thread and the rest on detached
 * workers, and returns when they have finished. The job state is shared under one mutex, and
 * raising the generation releases the workers. There is room for a single job, so calls must not
 * overlap.
 */
#include "runtime/tensor_parallel/tp_stage_pool.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vxg {

namespace {
// Created on first use and kept for the process: its workers sleep between jobs.
class TpStagePool {
public:
    void run(int n, const std::function<void(int)>& f) {
        if (n <= 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The pool only grows: after n = 2, a call with n = 4 adds workers 2 and 3.
            while (static_cast<int>(workers_.size()) < n - 1) {
                const int index = static_cast<int>(workers_.size()) + 1;
                workers_.emplace_back([this, index] { worker(index); });
                workers_.back().detach();
            }
            job_ = &f;
            highest_ = n - 1;
            running_ = n - 1;
            ++generation_;
        }
        work_cv_.notify_all();
        f(0);
        std::unique_lock<std::mutex> lock(mutex_);
        done_cv_.wait(lock, [this] { return running_ == 0; });
        job_ = nullptr;
    }

private:
    void worker(int index) {
        uint64_t last = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // The generation check stops a worker from running the same job twice.
            work_cv_.wait(lock, [&] { return generation_ != last && job_ && highest_ >= index; });
            const std::function<void(int)>* job = job_;
            last = generation_;
            lock.unlock();
            (*job)(index);
            lock.lock();
            if (--running_ == 0) done_cv_.notify_all();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    const std::function<void(int)>* job_ = nullptr;
    int highest_ = 0;
    int running_ = 0;
    uint64_t generation_ = 0;
};

TpStagePool& pool() {
    // Never deleted, because the detached workers go on using its mutex.
    static auto* p = new TpStagePool();
    return *p;
}
}  // namespace

void tp_stage_pool_run(int n, const std::function<void(int)>& f) { pool().run(n, f); }

}  // namespace vxg
