/*
 * Plays a script of JSON steps in place of a language model. A session first records the prompt in
 * its transcript; respond then plays the steps through to the last snapshot, while a stream plays
 * on to the next snapshot at each next(). Both go through play() and record one response at the
 * end. A tool step runs its tools on threads of their own, which may read the transcript
 * meanwhile, so the session's mutex guards it and a gate can order those reads. The framework
 * keeps what the host passed in under a separate mutex.
 */
#include "platform/fake/scripted_framework.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace fm::fake {
namespace {

using nlohmann::json;

Availability availabilityFromText(const std::string& text) {
  if (text == "available") return Availability::available;
  if (text == "deviceNotEligible") return Availability::deviceNotEligible;
  if (text == "appleIntelligenceNotEnabled") return Availability::appleIntelligenceNotEnabled;
  if (text == "modelNotReady") return Availability::modelNotReady;
  // Also catches "unavailable", the hello's text for this value, so the hello's strings map back
  // to the values they came from.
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
  // "other" and unlisted kinds end here as a plain runtime_error, which is not a GenerationError.
  // "generationOther" is the kind that gives GenerationError with Kind::other.
  throw std::runtime_error("scripted failure");
}

// Which call of the running tool-calls turn the current thread is making.
thread_local std::optional<std::size_t> t_tool_call;

// Returns the first guide of the given kind that holds a number, whichever of the two numeric
// types it is stored as. No result means the schema is unbounded on that side.
template <class T>
std::optional<T> bound(const DynamicGenerationSchema& schema, GenerationGuide::Kind kind) {
  for (const auto& guide : schema.guides) {
    if (guide.kind != kind) continue;
    if (const auto* i = std::get_if<std::int64_t>(&guide.bound)) return static_cast<T>(*i);
    if (const auto* d = std::get_if<double>(&guide.bound)) return static_cast<T>(*d);
  }
  return std::nullopt;
}

template <class T>
T nearestZero(const DynamicGenerationSchema& schema) {
  // Starts at 0 and moves only as far as a bound demands: a minimum of 5 gives 5, a maximum of -3
  // gives -3, and a range of -2 to 7 leaves 0.
  T value = 0;
  if (const auto low = bound<T>(schema, GenerationGuide::Kind::minimum); low && value < *low) value = *low;
  if (const auto high = bound<T>(schema, GenerationGuide::Kind::maximum); high && value > *high) value = *high;
  return value;
}

}  // namespace

nlohmann::ordered_json conformingValue(const DynamicGenerationSchema& schema) {
  using Kind = DynamicGenerationSchema::Kind;
  switch (schema.kind) {
    case Kind::object: {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (const auto& property : schema.properties) {
        // Members keep the schema's order in the output, because ordered_json preserves insertion
        // order.
        if (!property.isOptional) object[property.name] = conformingValue(property.schema);
      }
      return object;
    }
    case Kind::array: {
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      // Without a minimum the loop does not run, so arrayOf is read only when an element is
      // needed.
      for (std::int64_t i = 0; i < schema.minimumElements.value_or(0); ++i) array.push_back(conformingValue(*schema.arrayOf));
      return array;
    }
    case Kind::text:
      for (const auto& guide : schema.guides) {
        if (guide.kind == GenerationGuide::Kind::anyOf && !guide.choices.empty()) return guide.choices.front();
      }
      return "text";
    case Kind::boolean: return false;
    case Kind::integer: return nearestZero<std::int64_t>(schema);
    case Kind::number: return nearestZero<double>(schema);
  }
  return nullptr;
}

// A key that is absent leaves the default set in Script, so an empty object gives an available
// model with no steps.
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
    std::unique_lock lock(mutex_);
    // Only threads started by callTools have t_tool_call set, so a read from another thread does
    // not wait, even while a gate exists.
    if (gate_ && t_tool_call) {
      const std::size_t call = *t_tool_call;
      gate_->reading[call] = true;
      // This arrival may be the last one the other waiting calls need, so they must test their
      // condition again.
      gate_signal_.notify_all();
      // Waiting releases the mutex, which lets the other calls arrive and return. The gate stays
      // in place meanwhile, since callTools removes it only after joining the tool threads.
      gate_signal_.wait(lock, [&] { return gate_->mayRead(call); });
    }
    return transcript_;
  }

  Response respond(const Prompt& prompt, const GenerationOptions& options, Task& task) override {
    // The prompt is recorded before the first step, so it stays in the transcript even when the
    // run then fails.
    observeCall(prompt, options, nullptr, false, false);
    return runToEnd(task, nullptr);
  }
  Response respond(const Prompt& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                   const GenerationOptions& options, Task& task) override {
    observeCall(prompt, options, &schema, includeSchemaInPrompt, false);
    return runToEnd(task, &schema);
  }
  std::unique_ptr<ResponseStream> streamResponse(const Prompt& prompt, const GenerationOptions& options,
                                                 Task& task) override {
    observeCall(prompt, options, nullptr, false, true);
    return std::make_unique<Stream>(*this, task, std::nullopt);
  }
  std::unique_ptr<ResponseStream> streamResponse(const Prompt& prompt, const GenerationSchema& schema,
                                                 bool includeSchemaInPrompt, const GenerationOptions& options,
                                                 Task& task) override {
    observeCall(prompt, options, &schema, includeSchemaInPrompt, true);
    return std::make_unique<Stream>(*this, task, schema);
  }

 private:
  class Stream final : public ResponseStream {
   public:
    Stream(ScriptedSession& session, Task& task, std::optional<GenerationSchema> schema)
        : session_(session), task_(task), schema_(std::move(schema)) {}
    std::optional<Response> next() override {
      const json& steps = session_.framework_.script_.steps;
      // A tool step yields no snapshot, so the loop carries on to the next step within the same
      // call. The index moves on before the step is played, so a step that throws is not played
      // again.
      while (index_ < steps.size()) {
        task_.checkCancellation();
        if (auto snapshot = session_.play(steps[index_++], task_, schema_ ? &*schema_ : nullptr)) {
          last_ = *snapshot;
          return snapshot;
        }
      }
      // A cancellation after the last step still raises an error here, before a response can be
      // recorded.
      task_.checkCancellation();
      // Further calls after the end return nothing again without adding a second response to the
      // transcript.
      if (!ended_) session_.recordResponse(last_);
      ended_ = true;
      return std::nullopt;
    }

   private:
    // The session and the task are held by reference and must outlive the stream. The schema is a
    // copy, because the caller's may be gone by the time next() runs.
    ScriptedSession& session_;
    Task& task_;
    std::optional<GenerationSchema> schema_;
    std::size_t index_ = 0;
    Response last_;
    bool ended_ = false;
  };

  // Holds the transcript reads of one turn's calls so they capture in a chosen order.
  struct Gate {
    std::vector<std::size_t> order;
    std::vector<bool> reading;
    std::vector<bool> returned;
    // A call may read once every call is reading or has returned, and all calls ahead of it in the
    // order have returned. With order [1, 0], call 1 goes on as soon as both are reading, and call
    // 0 only after call 1 has returned. A call that the order does not list waits for all the
    // listed ones.
    bool mayRead(std::size_t call) const {
      for (std::size_t i = 0; i < reading.size(); ++i) {
        if (!reading[i] && !returned[i]) return false;
      }
      for (const std::size_t earlier : order) {
        if (earlier == call) return true;
        if (!returned[earlier]) return false;
      }
      return true;
    }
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
    // Taken before the lock, because nextGenerationId locks the same non-recursive mutex and would
    // deadlock if it were already held.
    const std::string id = nextGenerationId();
    std::lock_guard lock(mutex_);
    transcript_.entries.emplace_back(Transcript::Prompt{"prompt-" + id, {{"segment-" + id, prompt.text}}, options});
  }

  void recordResponse(const Response& response) {
    const std::string id = nextGenerationId();
    std::lock_guard lock(mutex_);
    transcript_.entries.emplace_back(Transcript::Response{"response-" + id, {}, {{"segment-" + id, response.content}}});
  }

  Response runToEnd(Task& task, const GenerationSchema* schema) {
    Response last;
    for (const json& step : framework_.script_.steps) {
      task.checkCancellation();
      // Each snapshot replaces the one before and is not appended to it: "a" followed by "ab"
      // gives "ab".
      if (auto snapshot = play(step, task, schema)) last = std::move(*snapshot);
    }
    task.checkCancellation();
    recordResponse(last);
    return last;
  }

  static Response structuredResponse(GeneratedContent content) {
    // The text must be taken before the content is moved into the response.
    std::string text = content.jsonString();
    return Response{std::move(text), std::move(content)};
  }

  // A snapshot, or nothing for a step that produces none; throws the scripted errors.
  std::optional<Response> play(const json& step, Task& task, const GenerationSchema* schema) {
    // The first key found in this order decides the kind of step. For "conforming" and
    // "waitForCancel" only the key's presence counts, not its value.
    if (step.contains("text")) {
      const std::string text = step["text"];
      return Response{text, GeneratedContent(text, nextGenerationId(), true)};
    }
    if (step.contains("structured")) {
      return structuredResponse(GeneratedContent(step["structured"], nextGenerationId(), step.value("complete", true)));
    }
    if (step.contains("conforming")) {
      if (schema == nullptr) throw GenerationError(GenerationError::Kind::decodingFailure);
      return structuredResponse(GeneratedContent(conformingValue(schema->root), nextGenerationId(), true));
    }
    if (step.contains("toolCalls")) {
      callTools(step, task);
      return std::nullopt;
    }
    if (step.contains("waitForCancel")) {
      task.waitForCancellation();
      throw CancellationError();
    }
    // A step with none of the known keys also ends here and fails as "other". The function needs
    // no return after this, since the call never comes back.
    throwScriptedError(step.value("error", std::string("other")));
  }

  std::shared_ptr<Tool> toolNamed(const std::string& name) const {
    for (const auto& tool : tools_) {
      if (tool->name() == name) return tool;
    }
    return nullptr;
  }

  void callTools(const json& step, Task& task) {
    Transcript::ToolCalls turn{"turn-" + nextGenerationId(), {}};
    for (const json& call : step["toolCalls"]) {
      std::optional<std::string> generation_id;
      // A false "generationId" leaves the content without an id, so a tool cannot find its call by
      // id.
      if (call.value("generationId", true)) generation_id = nextGenerationId();
      const std::string name = call.value("name", std::string());
      nlohmann::ordered_json arguments = json::object();
      if (call.contains("arguments")) {
        // Scripted arguments are used as they are, without a check against the tool's schema. A
        // call that names no known tool and gives no arguments keeps the empty object.
        arguments = call["arguments"];
      } else if (const auto tool = toolNamed(name)) {
        arguments = conformingValue(tool->parameters().root);
      }
      turn.calls.push_back({call.value("id", std::string()), name,
                            GeneratedContent(std::move(arguments), generation_id, call.value("complete", true))});
    }
    const std::size_t count = turn.calls.size();
    {
      // The turn is in the transcript before any tool runs: the tools look for their call there.
      std::lock_guard lock(mutex_);
      transcript_.entries.emplace_back(turn);
      if (step.contains("captureOrder")) {
        gate_ = Gate{step["captureOrder"].get<std::vector<std::size_t>>(), std::vector<bool>(count, false),
                     std::vector<bool>(count, true)};
        // A call whose tool does not exist never runs, so it counts as returned from the start.
        // Otherwise mayRead would hold the other calls forever.
        for (std::size_t i = 0; i < count; ++i) gate_->returned[i] = toolNamed(turn.calls[i].toolName) == nullptr;
      }
    }
    std::vector<std::size_t> order(count);
    // With three calls, reverse starts them as 2, 1, 0. This sets only the starting order, as the
    // threads then run concurrently.
    for (std::size_t i = 0; i < count; ++i) order[i] = step.value("reverse", false) ? count - 1 - i : i;

    std::vector<std::exception_ptr> failures(count);
    std::vector<std::thread> running;
    for (const std::size_t i : order) {
      const auto tool = toolNamed(turn.calls[i].toolName);
      if (!tool) continue;
      // The locals captured by reference stay valid because every thread is joined below. The
      // index and the tool change with each pass of the loop, so they are copied.
      running.emplace_back([&, i, tool] {
        t_tool_call = i;
        try {
          tool->call(turn.calls[i].arguments, task);
        } catch (...) {
          // An exception leaving a thread would terminate the process, so it is kept until after
          // the join. Each thread writes only its own slot, which needs no lock.
          failures[i] = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        // Set after a failure too, so calls later in the order are not left waiting.
        if (gate_) gate_->returned[i] = true;
        gate_signal_.notify_all();
      });
    }
    for (auto& thread : running) thread.join();
    {
      std::lock_guard lock(mutex_);
      gate_.reset();
    }
    // With several failures, the one with the lowest call index is reported, whichever happened
    // first.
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
  // Guards the transcript, the gate and the id counter. It is mutable, like the gate, because the
  // const transcript() locks it and marks the call as reading.
  mutable std::mutex mutex_;
  mutable std::condition_variable gate_signal_;
  mutable std::optional<Gate> gate_;
  Transcript transcript_;
  int generations_ = 0;
};

bool ScriptedFramework::isOperatingSystemAtLeast(OperatingSystemVersion version) const {
  // With the flag set, 26.4 and 18.0 are confirmed but 26.5 and 27.0 are not. With it cleared,
  // every version is denied, older ones included.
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
  // Must come before the return, which moves the tools and the transcript away. The name lists are
  // replaced for each session, while the session count keeps growing.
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

// The change runs with the mutex held, so it must not call observe() or observed() itself.
void ScriptedFramework::observe(const std::function<void(Observed&)>& change) {
  std::lock_guard lock(mutex_);
  change(observed_);
}

}  // namespace fm::fake
