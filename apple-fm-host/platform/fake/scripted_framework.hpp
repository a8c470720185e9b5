#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework.hpp"

// Test-only framework that plays a script. Steps, run in order by every
// respond or stream call:
//   {"text": "Hel"}                     a snapshot of text output so far
//   {"structured": {...}}               a snapshot of structured output so far
//   {"conforming": true}                a snapshot of the least output the call's schema
//                                       allows (conformingValue)
//   {"toolCalls": [{"id", "name", "arguments"?, "complete"?, "generationId"?}],
//    "reverse"?, "captureOrder"?}       appends one tool-calls turn to the transcript, then
//                                       calls the named tools concurrently (started in
//                                       reverse order when asked), then fails with a
//                                       tool-call error if any of them failed. Absent
//                                       arguments are the tool's conformingValue.
//                                       "captureOrder" (call indices) holds each call's
//                                       transcript read until every call is reading, then
//                                       lets them on one at a time in that order, each
//                                       once the calls before it have returned
//   {"waitForCancel": true}             blocks until the task is cancelled
// Every call records its prompt in the transcript and ends with a cancellation
// error at the first step after the task is cancelled.
//   {"error": "<kind>"}                 a GenerationError kind name, or "toolCall",
//                                       "decoding", "cancellation", "other"
namespace fm::fake {

// The least value `schema` allows: required members only, the first choice,
// the bound nearest zero, the minimum element count, false.
nlohmann::ordered_json conformingValue(const DynamicGenerationSchema& schema);

struct Script {
  Availability availability = Availability::available;
  std::string osVersion = "Fake OS 26.4";
  bool osAtLeast26_4 = true;
  std::int64_t contextSize = 8192;
  bool rejectSchemas = false;
  nlohmann::json steps = nlohmann::json::array();

  // Keys as the fields above; "availability" takes the hello's strings.
  static Script fromJson(const nlohmann::json& script);
};

// What the host handed to the framework.
struct Observed {
  int sessions = 0;
  Transcript transcript;  // as the session was created
  std::vector<std::string> toolNames;
  std::vector<std::string> toolDescriptions;
  std::optional<Prompt> prompt;
  std::optional<GenerationOptions> options;
  std::optional<GenerationSchema> schema;
  bool includeSchemaInPrompt = false;
  bool streamed = false;
};

class ScriptedFramework final : public Framework {
 public:
  explicit ScriptedFramework(Script script) : script_(std::move(script)) {}

  std::string operatingSystemVersionString() const override { return script_.osVersion; }
  bool isOperatingSystemAtLeast(OperatingSystemVersion version) const override;
  Availability modelAvailability() const override { return script_.availability; }
  std::int64_t modelContextSize() const override { return script_.contextSize; }
  GenerationSchema makeGenerationSchema(DynamicGenerationSchema root,
                                        std::vector<DynamicGenerationSchema> dependencies) const override;
  std::shared_ptr<LanguageModelSession> makeSession(std::vector<std::shared_ptr<Tool>> tools,
                                                    Transcript transcript) override;

  Observed observed() const;

 private:
  friend class ScriptedSession;
  void observe(const std::function<void(Observed&)>& change);

  Script script_;
  mutable std::mutex mutex_;
  Observed observed_;
};

}  // namespace fm::fake
