/*
 * Parks a promise until a result arrives, or keeps the result until a promise arrives. The pair is
 * formed under the lock and the promise resumed after it is released.
 */
#include "capture/pending_tool_call.hpp"

namespace applefm {
namespace {

void resume(PendingToolCall::Handle& handle, const PendingToolCall::Result& result) {
  if (const auto* text = std::get_if<std::string>(&result)) {
    handle.set_value(*text);
  } else {
    handle.set_exception(std::get<std::exception_ptr>(result));
  }
}

}  // namespace

bool PendingToolCall::install(Handle handle) {
  Result stored;
  {
    std::lock_guard lock(mutex_);
    if (!result_) {
      continuation_ = std::move(handle);
      return true;
    }
    stored = *result_;
  }
  resume(handle, stored);
  return false;
}

void PendingToolCall::finish(Result result) {
  std::optional<Handle> parked;
  {
    std::lock_guard lock(mutex_);
    if (result_) return;
    // Kept even when a handle is parked, because a stored result is what turns later finishes
    // away.
    result_ = result;
    parked.swap(continuation_);
  }
  if (parked) resume(*parked, result);
}

}  // namespace applefm
