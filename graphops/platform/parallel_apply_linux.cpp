// A few persistent workers take indices of the loops in flight; the calling thread takes
// indices of its own loop too, so a loop always finishes even when every worker is busy.
#include "platform/parallel_apply.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vxg::platform {

namespace {

constexpr unsigned kMaxWorkers = 8;

struct Loop {
    size_t n = 0;
    void* context = nullptr;
    ApplyBody body = nullptr;
    std::atomic<size_t> next{0};
    size_t done = 0;  // under the pool mutex
    int helpers = 0;  // workers inside run(), under the pool mutex
};

class WorkerPool {
public:
    WorkerPool() {
        const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
        const unsigned count = std::min(kMaxWorkers, hw - 1);
        for (unsigned i = 0; i < count; ++i) std::thread([this] { work(); }).detach();
    }

    void apply(Loop& loop) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loops_.push_back(&loop);
        }
        wake_.notify_all();
        const size_t ran = run(loop);
        std::unique_lock<std::mutex> lock(mutex_);
        loop.done += ran;
        retire(loop);
        finished_.wait(lock, [&] { return loop.done == loop.n && loop.helpers == 0; });
    }

private:
    static size_t run(Loop& loop) {
        size_t ran = 0;
        for (size_t i; (i = loop.next.fetch_add(1)) < loop.n; ++ran) loop.body(loop.context, i);
        return ran;
    }

    // Under the mutex: a loop with no index left is taken off the queue.
    void retire(Loop& loop) {
        auto it = std::find(loops_.begin(), loops_.end(), &loop);
        if (it != loops_.end()) loops_.erase(it);
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !loops_.empty(); });
            Loop& loop = *loops_.front();
            ++loop.helpers;
            lock.unlock();
            const size_t ran = run(loop);
            lock.lock();
            loop.done += ran;
            --loop.helpers;
            retire(loop);
            if (loop.done == loop.n && loop.helpers == 0) finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<Loop*> loops_;
};

WorkerPool& pool() {
    static auto* p = new WorkerPool();
    return *p;
}

}  // namespace

void parallel_apply(size_t n, void* context, ApplyBody body) {
    if (n == 0) return;
    Loop loop;
    loop.n = n, loop.context = context, loop.body = body;
    pool().apply(loop);
}

}  // namespace vxg::platform
