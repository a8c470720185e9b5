#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace fm {

// Raised by a pending framework call, or a cancellation check, once its task is cancelled.
struct CancellationError : std::runtime_error {
  CancellationError() : std::runtime_error("task cancelled") {}
};

// The session's generation failures.
struct GenerationError : std::runtime_error {
  enum class Kind {
    exceededContextWindowSize,
    assetsUnavailable,
    guardrailViolation,
    unsupportedGuide,
    unsupportedLanguageOrLocale,
    decodingFailure,
    rateLimited,
    concurrentRequests,
    refusal,
    other,
  };
  explicit GenerationError(Kind k) : std::runtime_error("generation failed"), kind(k) {}
  Kind kind;
};

// A tool invoked by the model failed; `underlying` is what the tool raised.
struct ToolCallError : std::runtime_error {
  ToolCallError(std::string tool, std::exception_ptr error)
      : std::runtime_error("tool call failed"), toolName(std::move(tool)), underlying(std::move(error)) {}
  std::string toolName;
  std::exception_ptr underlying;
};

// The framework refused a generation schema.
struct SchemaError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Text that should hold generated content could not be decoded.
struct DecodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace fm
