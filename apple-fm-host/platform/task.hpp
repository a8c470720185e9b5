#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace fm {

// Cooperative cancellation of one unit of work (the generation task). The host
// cancels it from other threads; the framework's pending calls and the tool
// calls running inside them watch it.
class Task {
 public:
  using Handler = std::function<void()>;

  // Marks the task cancelled and runs the registered handlers on this thread.
  // Cancelling an already cancelled task does nothing further.
  void cancel();
  bool isCancelled() const;
  // Throws fm::CancellationError when cancelled.
  void checkCancellation() const;
  void waitForCancellation() const;

  // Registers a handler run once on cancellation. When the task is already
  // cancelled, the handler runs at once on the calling thread and 0 is returned.
  std::uint64_t addCancellationHandler(Handler handler);
  void removeCancellationHandler(std::uint64_t token);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cancelled_signal_;
  bool cancelled_ = false;
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, Handler> handlers_;
};

// Keeps a cancellation handler registered for the lifetime of a scope.
class CancellationHandlerScope {
 public:
  CancellationHandlerScope(Task& task, Task::Handler handler)
      : task_(task), token_(task.addCancellationHandler(std::move(handler))) {}
  ~CancellationHandlerScope() { task_.removeCancellationHandler(token_); }
  CancellationHandlerScope(const CancellationHandlerScope&) = delete;
  CancellationHandlerScope& operator=(const CancellationHandlerScope&) = delete;

 private:
  Task& task_;
  std::uint64_t token_;
};

}  // namespace fm
