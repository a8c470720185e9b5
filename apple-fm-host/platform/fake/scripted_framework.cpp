#include "platform/fake/scripted_framework.hpp"

#include <thread>

namespace fm::fake {
namespace {

using nlohmann::json;

Availability availabilityFromText(const std::string& text) {
  if (text == "available") return Availability::available;
  if (text == "deviceNotEligible") return Availability::deviceNotEligible;
  if (text == "appleIntelligenceNotEnabled") return Availability::appleIntelligenceNotEnabled;
  if (text == "modelNotReady") return Availability::modelNotReady;
  return Availability::unavailableOther;
}

[[noreturn]] void throwScriptedError(const std::string& kind) {
  using K = GenerationError::Kind;
  static const std::vector<std::pair<std::string, K>> kinds = {
      {"exceededContextWindowSize", K::exceededContextWindowSize},
      {"assetsUnavailable", K::assetsUnavailable},
      {"guardrailViolation", K::guardrailViolation},
      {"unsupportedGuide", K::unsupportedGuide},
      {"unsupportedLanguageOrLocale", K::unsupportedLanguageOrLocale},
      {"decodingFailure", K::decodingFailure},
      {"rateLimited", K::rateLimited},
      {"concurrentRequests", K::concurrentRequests},
      {"refusal", K::refusal},
      {"generationOther", K::other},
  };
  for (const auto& [name, value] : kinds) {
    if (name == kind) throw GenerationError(value);
  }
  if (kind == "toolCall") throw ToolCallError("scripted", nullptr);
  if (kind == "decoding") throw DecodingError("scripted");
  if (kind == "cancellation") throw CancellationError();
  throw std::runtime_error("scripted failure");
}

}  // namespace

Script Script::fromJson(const json& script) {
  Script s;
  if (script.contains("availability")) s.availability = availabilityFromText(script["availability"]);
  s.osVersion = script.value("osVersion", s.osVersion);
  s.osAtLeast26_4 = script.value("osAtLeast26_4", s.osAtLeast26_4);
  s.contextSize = script.value("contextSize", s.contextSize);
  s.rejectSchemas = script.value("rejectSchemas", s.rejectSchemas);
  if (script.contains("steps")) s.steps = script["steps"];
  return s;
}

class ScriptedSession final : public LanguageModelSession {
 public:
  ScriptedSession(ScriptedFramework& framework, std::vector<std::shared_ptr<Tool>> tools, Transcript transcript)
      : framework_(framework), tools_(std::move(tools)), transcript_(std::move(transcript)) {}

  Transcript transcript() const override {
    std::lock_guard lock(mutex_);
    return transcript_;
  }

  Response respond(const Prompt& prompt, const GenerationOptions& options, Task& task) override {
    observeCall(prompt, options, nullptr, false, false);
    return runToEnd(task);
  }
  Response respond(const Prompt& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                   const GenerationOptions& options, Task& task) override {
    observeCall(prompt, options, &schema, includeSchemaInPrompt, false);
    return runToEnd(task);
  }
  std::unique_ptr<ResponseStream> streamResponse(const Prompt& prompt, const GenerationOptions& options,
                                                 Task& task) override {
    observeCall(prompt, options, nullptr, false, true);
    return std::make_unique<Stream>(*this, task);
  }
  std::unique_ptr<ResponseStream> streamResponse(const Prompt& prompt, const GenerationSchema& schema,
                                                 bool includeSchemaInPrompt, const GenerationOptions& options,
                                                 Task& task) override {
    observeCall(prompt, options, &schema, includeSchemaInPrompt, true);
    return std::make_unique<Stream>(*this, task);
  }

 private:
  class Stream final : public ResponseStream {
   public:
    Stream(ScriptedSession& session, Task& task) : session_(session), task_(task) {}
    std::optional<Response> next() override {
      const json& steps = session_.framework_.script_.steps;
      while (index_ < steps.size()) {
        if (auto snapshot = session_.play(steps[index_++], task_)) return snapshot;
      }
      return std::nullopt;
    }

   private:
    ScriptedSession& session_;
    Task& task_;
    std::size_t index_ = 0;
  };

  void observeCall(const Prompt& prompt, const GenerationOptions& options, const GenerationSchema* schema,
                   bool includeSchemaInPrompt, bool streamed) {
    framework_.observe([&](Observed& o) {
      o.prompt = prompt;
      o.options = options;
      if (schema != nullptr) o.schema = *schema;
      o.includeSchemaInPrompt = includeSchemaInPrompt;
      o.streamed = streamed;
    });
  }

  Response runToEnd(Task& task) {
    Response last;
    for (const json& step : framework_.script_.steps) {
      if (auto snapshot = play(step, task)) last = std::move(*snapshot);
    }
    return last;
  }

  // A snapshot, or nothing for a step that produces none; throws the scripted errors.
  std::optional<Response> play(const json& step, Task& task) {
    if (step.contains("text")) {
      const std::string text = step["text"];
      return Response{text, GeneratedContent(text, nextGenerationId(), true)};
    }
    if (step.contains("structured")) {
      GeneratedContent content(step["structured"], nextGenerationId(), step.value("complete", true));
      return Response{content.jsonString(), content};
    }
    if (step.contains("toolCalls")) {
      callTools(step, task);
      return std::nullopt;
    }
    if (step.contains("waitForCancel")) {
      task.waitForCancellation();
      throw CancellationError();
    }
    throwScriptedError(step.value("error", std::string("other")));
  }

  void callTools(const json& step, Task& task) {
    Transcript::ToolCalls turn{"turn-" + nextGenerationId(), {}};
    for (const json& call : step["toolCalls"]) {
      std::optional<std::string> generation_id;
      if (call.value("generationId", true)) generation_id = nextGenerationId();
      turn.calls.push_back({call.value("id", std::string()), call.value("name", std::string()),
                            GeneratedContent(call.value("arguments", json::object()), generation_id,
                                             call.value("complete", true))});
    }
    {
      std::lock_guard lock(mutex_);
      transcript_.entries.emplace_back(turn);
    }
    std::vector<std::size_t> order(turn.calls.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = step.value("reverse", false) ? order.size() - 1 - i : i;

    std::vector<std::exception_ptr> failures(turn.calls.size());
    std::vector<std::thread> running;
    for (const std::size_t i : order) {
      const Transcript::ToolCall& call = turn.calls[i];
      for (const auto& tool : tools_) {
        if (tool->name() != call.toolName) continue;
        running.emplace_back([&, i, tool] {
          try {
            tool->call(call.arguments, task);
          } catch (...) {
            failures[i] = std::current_exception();
          }
        });
      }
    }
    for (auto& thread : running) thread.join();
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (failures[i]) throw ToolCallError(turn.calls[i].toolName, failures[i]);
    }
  }

  std::string nextGenerationId() {
    std::lock_guard lock(mutex_);
    return "generation-" + std::to_string(++generations_);
  }

  ScriptedFramework& framework_;
  std::vector<std::shared_ptr<Tool>> tools_;
  mutable std::mutex mutex_;
  Transcript transcript_;
  int generations_ = 0;
};

bool ScriptedFramework::isOperatingSystemAtLeast(OperatingSystemVersion version) const {
  const bool asks_26_4_or_older = version.major < 26 || (version.major == 26 && version.minor <= 4);
  return script_.osAtLeast26_4 && asks_26_4_or_older;
}

GenerationSchema ScriptedFramework::makeGenerationSchema(DynamicGenerationSchema root,
                                                         std::vector<DynamicGenerationSchema> dependencies) const {
  if (script_.rejectSchemas) throw SchemaError("scripted schema refusal");
  return {std::move(root), std::move(dependencies)};
}

std::shared_ptr<LanguageModelSession> ScriptedFramework::makeSession(std::vector<std::shared_ptr<Tool>> tools,
                                                                     Transcript transcript) {
  observe([&](Observed& o) {
    ++o.sessions;
    o.transcript = transcript;
    o.toolNames.clear();
    o.toolDescriptions.clear();
    for (const auto& tool : tools) {
      o.toolNames.push_back(tool->name());
      o.toolDescriptions.push_back(tool->description());
    }
  });
  return std::make_shared<ScriptedSession>(*this, std::move(tools), std::move(transcript));
}

Observed ScriptedFramework::observed() const {
  std::lock_guard lock(mutex_);
  return observed_;
}

void ScriptedFramework::observe(const std::function<void(Observed&)>& change) {
  std::lock_guard lock(mutex_);
  change(observed_);
}

}  // namespace fm::fake
