/*
 * Gives the host one exception type that carries its failure as a text code, together with the
 * code texts that throwers pass in and catchers compare or report.
 */
#pragma once

#include <exception>
#include <string>

namespace applefm {

// The host's own error: one of the terminal codes.
struct HostFailure : std::exception {
  explicit HostFailure(std::string failureCode) : code(std::move(failureCode)) {}
  // The pointer refers to this object's own string, so it is valid only while the exception lives
  // and code is unchanged.
  const char* what() const noexcept override { return code.c_str(); }
  std::string code;
};

namespace codes {
// Being inline, these constants can sit in a header included by several sources and still have one
// definition each.
inline constexpr const char* invalidRequest = "invalid_request";
inline constexpr const char* unsupportedFeature = "unsupported_feature";
inline constexpr const char* protocolFailure = "protocol_failure";
inline constexpr const char* modelUnavailable = "model_unavailable";
inline constexpr const char* contextLengthExceeded = "context_length_exceeded";
inline constexpr const char* guardrailViolation = "guardrail_violation";
inline constexpr const char* refusal = "refusal";
inline constexpr const char* unsupportedLanguage = "unsupported_language";
inline constexpr const char* decodingFailure = "decoding_failure";
inline constexpr const char* capacityExhausted = "capacity_exhausted";
inline constexpr const char* toolCallFailed = "tool_call_failed";
inline constexpr const char* executionFailed = "execution_failed";
inline constexpr const char* cancelled = "cancelled";
}  // namespace codes

}  // namespace applefm
