#include "capture/capture_tool.hpp"

#include "capture/pending_tool_call.hpp"
#include "framing/host_failure.hpp"

namespace applefm {

std::string CaptureTool::call(const fm::GeneratedContent& arguments, fm::Task& task) {
  auto pending = std::make_shared<PendingToolCall>();
  // May run at once (task already cancelled) or later on the cancelling thread.
  fm::CancellationHandlerScope on_cancel(
      task, [pending] { pending->finish(std::make_exception_ptr(fm::CancellationError())); });

  PendingToolCall::Handle handle;
  std::future<std::string> settled = handle.get_future();
  if (pending->install(std::move(handle))) {
    try {
      // On success the capture has cancelled the task, which settles this call.
      operation_->capture(arguments, tool_names_);
    } catch (...) {
      // Settled before cancelling, so the call ends with the capture's error
      // rather than the cancellation it causes.
      pending->finish(std::current_exception());
      operation_->failAndCancel(codes::protocolFailure);
    }
  }
  return settled.get();
}

}  // namespace applefm
