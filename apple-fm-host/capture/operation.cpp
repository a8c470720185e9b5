/*
 * Turns a tool call's arguments into the full list of calls of its turn and stops the generation
 * once that list is recorded. State changes happen under the mutex, while the transcript is read
 * and the task cancelled outside it. Once terminal is set, a capture is refused, and failures and
 * host cancellations are dropped.
 */
#include "capture/operation.hpp"

#include "framing/host_failure.hpp"

namespace applefm {
namespace {

[[noreturn]] void protocolFailure() { throw HostFailure(codes::protocolFailure); }

bool carries(const fm::GeneratedContent& content, const std::string& generationId) {
  return content.generationId() && *content.generationId() == generationId;
}

}  // namespace

void Operation::install(std::shared_ptr<fm::Task> task) {
  bool cancel_now = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.terminal) {
      cancel_now = true;
    } else {
      // Stored even when it is about to be cancelled; only a terminal run leaves the task out of
      // the state.
      state_.task = task;
      cancel_now = state_.batch || state_.hostCancelled || state_.failure;
    }
  }
  // Cancelling can run handlers on this thread, so the lock is released first: a handler that used
  // this operation would block on the non-recursive mutex.
  if (cancel_now && task) task->cancel();
}

template <class Change>
void Operation::changeAndCancel(Change change) {
  std::shared_ptr<fm::Task> task;
  {
    std::lock_guard lock(mutex_);
    if (state_.terminal) return;
    change(state_);
    task = state_.task;
  }
  if (task) task->cancel();
}

void Operation::failAndCancel(const std::string& code) {
  changeAndCancel([&](State& state) { state.failure = code; });
}

void Operation::hostCancel() {
  changeAndCancel([](State& state) { state.hostCancelled = true; });
}

std::vector<WireCall> Operation::batch(const fm::Transcript& transcript, const fm::GeneratedContent& argument,
                                       const std::set<std::string>& names) {
  if (!argument.generationId()) protocolFailure();
  const std::string& generation_id = *argument.generationId();

  // Outputs anywhere in the transcript count, before or after the turn, so the check against them
  // waits until the scan is over.
  std::set<std::string> answered;
  const fm::Transcript::ToolCalls* turn = nullptr;
  for (const auto& entry : transcript.entries) {
    if (const auto* output = std::get_if<fm::Transcript::ToolOutput>(&entry)) {
      answered.insert(output->id);
    } else if (const auto* calls = std::get_if<fm::Transcript::ToolCalls>(&entry)) {
      std::size_t holding = 0;
      for (const auto& call : calls->calls) holding += carries(call.arguments, generation_id) ? 1 : 0;
      if (holding == 0) continue;
      // The generation id must lead to exactly one call; a second match, in this turn or another,
      // is refused as ambiguous.
      if (turn != nullptr || holding > 1) protocolFailure();
      turn = calls;
    }
  }
  if (turn == nullptr) protocolFailure();

  std::set<std::string> ids;
  for (const auto& call : turn->calls) {
    if (!ids.insert(call.id).second) protocolFailure();
  }
  std::vector<WireCall> result;
  for (const auto& call : turn->calls) {
    if (answered.count(call.id) != 0 || call.id.empty() || names.count(call.toolName) == 0 ||
        !call.arguments.isComplete()) {
      protocolFailure();
    }
    result.push_back({call.id, call.toolName, call.arguments.jsonString()});
  }
  return result;
}

void Operation::capture(const fm::GeneratedContent& arguments, const std::set<std::string>& names) {
  std::shared_ptr<fm::LanguageModelSession> session;
  {
    std::lock_guard lock(mutex_);
    session = state_.session;
  }
  if (!session) protocolFailure();

  // The transcript is read and the batch computed without the lock, so the
  // calls of one turn can capture concurrently.
  const fm::Transcript transcript = session->transcript();
  std::vector<WireCall> new_batch = batch(transcript, arguments, names);
  // batch has already thrown unless exactly one call carries this generation id, so the
  // dereference below has a value and the first match is the only one.
  std::optional<std::string> call_id;
  for (const auto& entry : transcript.entries) {
    const auto* calls = std::get_if<fm::Transcript::ToolCalls>(&entry);
    if (calls == nullptr) continue;
    for (const auto& call : calls->calls) {
      if (!call_id && carries(call.arguments, *arguments.generationId())) call_id = call.id;
    }
  }

  std::shared_ptr<fm::Task> task;
  {
    std::lock_guard lock(mutex_);
    if (state_.terminal || !call_id) protocolFailure();
    if (!state_.seen.insert(*call_id).second) protocolFailure();
    // The calls of one turn may have read the transcript at different moments, but they must agree
    // on the batch.
    if (state_.batch && *state_.batch != new_batch) protocolFailure();
    state_.batch = std::move(new_batch);
    task = state_.task;
  }
  if (task) task->cancel();
}

}  // namespace applefm
