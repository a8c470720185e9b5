#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/generated_content.hpp"
#include "platform/generation_schema.hpp"
#include "platform/task.hpp"
#include "platform/transcript.hpp"

// The smallest surface of the operating system's on-device model framework the
// host needs. The system build links exactly one implementation of
// makeSystemFramework(): the macOS bridge, or the stand-in on other systems.
namespace fm {

enum class Availability { available, deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, unavailableOther };

struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// A tool the model may call. `call` runs inside the generation task's pending
// framework call; `task` is that generation task.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual const std::string& name() const = 0;
  virtual const std::string& description() const = 0;
  virtual const GenerationSchema& parameters() const = 0;
  virtual bool includesSchemaInInstructions() const { return true; }
  virtual std::string call(const GeneratedContent& arguments, Task& task) = 0;
};

Transcript::ToolDefinition toolDefinition(const Tool& tool);

// A final response, or a stream snapshot: the whole output so far.
struct Response {
  std::string content;          // text generation
  GeneratedContent rawContent;  // structured generation
};

class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Blocks for the next snapshot; nothing once the stream has ended.
  virtual std::optional<Response> next() = 0;
};

// Every call blocks the calling thread and ends soon after `task` is cancelled,
// with a cancellation error or another error.
class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;
  // Safe to call from any thread while a call is pending.
  virtual Transcript transcript() const = 0;

  virtual Response respond(const Prompt& prompt, const GenerationOptions& options, Task& task) = 0;
  virtual Response respond(const Prompt& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                           const GenerationOptions& options, Task& task) = 0;
  virtual std::unique_ptr<ResponseStream> streamResponse(const Prompt& prompt, const GenerationOptions& options,
                                                         Task& task) = 0;
  virtual std::unique_ptr<ResponseStream> streamResponse(const Prompt& prompt, const GenerationSchema& schema,
                                                         bool includeSchemaInPrompt, const GenerationOptions& options,
                                                         Task& task) = 0;
};

// The framework and the default on-device model.
class Framework {
 public:
  virtual ~Framework() = default;
  virtual std::string operatingSystemVersionString() const = 0;
  virtual bool isOperatingSystemAtLeast(OperatingSystemVersion version) const = 0;

  virtual Availability modelAvailability() const = 0;
  // Only meaningful on systems that report it (see isOperatingSystemAtLeast).
  virtual std::int64_t modelContextSize() const = 0;

  // Throws fm::SchemaError when the framework refuses the tree.
  virtual GenerationSchema makeGenerationSchema(DynamicGenerationSchema root,
                                                std::vector<DynamicGenerationSchema> dependencies) const = 0;
  virtual std::shared_ptr<LanguageModelSession> makeSession(std::vector<std::shared_ptr<Tool>> tools,
                                                            Transcript transcript) = 0;
};

std::unique_ptr<Framework> makeSystemFramework();

}  // namespace fm
