#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/operation.hpp"
#include "platform/fake/scripted_framework.hpp"

namespace applefm::testing {

// Arguments the model generated in the generation named `generationId`.
inline fm::GeneratedContent arguments(const std::string& generationId, bool complete = true) {
  return fm::GeneratedContent(nlohmann::ordered_json{{"for", generationId}}, generationId, complete);
}

inline fm::Transcript::ToolCalls turn(std::vector<fm::Transcript::ToolCall> calls) {
  return {"turn", std::move(calls)};
}

// An operation whose session shows `transcript`, and the task it would cancel.
struct CaptureFixture {
  explicit CaptureFixture(fm::Transcript transcript) {
    session = framework.makeSession({}, std::move(transcript));
    operation->withLock([&](Operation::State& state) { state.session = session; });
    operation->install(task);
  }
  fm::fake::ScriptedFramework framework{fm::fake::Script{}};
  std::shared_ptr<fm::LanguageModelSession> session;
  std::shared_ptr<Operation> operation = std::make_shared<Operation>();
  std::shared_ptr<fm::Task> task = std::make_shared<fm::Task>();
};

}  // namespace applefm::testing
