#pragma once

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace applefm {

// One-shot meeting point of a parked tool call and whatever settles it (its
// capture failing, or the task's cancellation, possibly on another thread):
// the handle is resumed exactly once whichever comes first.
class PendingToolCall {
 public:
  using Result = std::variant<std::string, std::exception_ptr>;
  using Handle = std::promise<std::string>;

  // Parks `handle`; false when a result was already there and the handle was resumed with it.
  bool install(Handle handle);
  // The first result wins; later ones are ignored.
  void finish(Result result);

 private:
  std::mutex mutex_;
  std::optional<Handle> continuation_;
  std::optional<Result> result_;
};

}  // namespace applefm
