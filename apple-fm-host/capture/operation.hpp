#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/framework.hpp"
#include "wire/wire_records.hpp"

namespace applefm {

// Shared state of one generation run: the session, the generation task, the
// captured tool-call turn and the flags that decide the terminal event.
class Operation {
 public:
  struct State {
    std::shared_ptr<fm::LanguageModelSession> session;
    std::shared_ptr<fm::Task> task;
    std::optional<std::vector<WireCall>> batch;
    std::set<std::string> seen;
    bool hostCancelled = false;
    std::optional<std::string> failure;
    bool terminal = false;
  };

  // Runs `body` on the state under the operation's lock. The lock is taken
  // before the event writer's, never after it.
  template <class Body>
  decltype(auto) withLock(Body&& body) {
    std::lock_guard lock(mutex_);
    return body(state_);
  }

  // Hands over the generation task; cancels it at once when the run is
  // already decided, or a capture or a cancellation came first.
  void install(std::shared_ptr<fm::Task> task);

  // Records the tool-call turn holding `arguments` and cancels the generation
  // task. Throws HostFailure "protocol_failure".
  void capture(const fm::GeneratedContent& arguments, const std::set<std::string>& names);

  // The calls of the turn holding `argument`. Throws HostFailure "protocol_failure".
  static std::vector<WireCall> batch(const fm::Transcript& transcript, const fm::GeneratedContent& argument,
                                     const std::set<std::string>& names);

  // Unless the run is decided: records `code` as the failure (replacing an
  // earlier one) and cancels the generation task.
  void failAndCancel(const std::string& code);
  // Unless the run is decided: marks it cancelled by the front-end and cancels the generation task.
  void hostCancel();

 private:
  template <class Change>
  void changeAndCancel(Change change);

  std::mutex mutex_;
  State state_;
};

}  // namespace applefm
