/*
 * Cancellation is a one-way flag that shares one mutex with the map of handlers. cancel() sets the
 * flag and takes the handlers out in a single locked step, so a handler registered at the same
 * moment is either collected there or run by addCancellationHandler itself, never lost.
 */
#include "platform/task.hpp"

#include <vector>

#include "platform/errors.hpp"

namespace fm {

void Task::cancel() {
  std::vector<Handler> to_run;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    for (auto& [token, handler] : handlers_) to_run.push_back(std::move(handler));
    handlers_.clear();
  }
  cancelled_signal_.notify_all();
  // Handlers run without the lock so they may take locks of their own.
  for (auto& handler : to_run) handler();
}

bool Task::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Task::checkCancellation() const {
  if (isCancelled()) throw CancellationError();
}

void Task::waitForCancellation() const {
  std::unique_lock lock(mutex_);
  cancelled_signal_.wait(lock, [this] { return cancelled_; });
}

std::uint64_t Task::addCancellationHandler(Handler handler) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      const std::uint64_t token = next_token_++;
      handlers_.emplace(token, std::move(handler));
      return token;
    }
  }
  handler();
  return 0;
}

void Task::removeCancellationHandler(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  // Stored handlers have tokens from 1 up, so the 0 returned for a handler that ran at once erases
  // nothing.
  handlers_.erase(token);
}

}  // namespace fm
