/*
 * Drives mapError with one exception for each type it tells apart and for each generation error
 * kind, and compares the resulting pairs of status and code.
 */
#include "host/error_map.hpp"

#include <gtest/gtest.h>

#include "framing/host_failure.hpp"
#include "platform/errors.hpp"

namespace applefm {
namespace {

using Kind = fm::GenerationError::Kind;

TEST(ErrorMap, EveryErrorKindHasItsStatusAndCode) {
  // The expected codes are written out as text, not taken from the `codes` constants, so changing
  // a constant's value fails here. The last two rows reach the catch-all: a system_error, which
  // has no handler of its own, and an int, which is no std::exception at all.
  const std::vector<std::pair<std::exception_ptr, TerminalOutcome>> cases = {
      {std::make_exception_ptr(HostFailure("invalid_request")), {"error", "invalid_request"}},
      {std::make_exception_ptr(fm::GenerationError(Kind::exceededContextWindowSize)), {"error", "context_length_exceeded"}},
      {std::make_exception_ptr(fm::GenerationError(Kind::assetsUnavailable)), {"error", "model_unavailable"}},
      {std::make_exception_ptr(fm::GenerationError(Kind::guardrailViolation)), {"refused", "guardrail_violation"}},
      {std::make_exception_ptr(fm::GenerationError(Kind::unsupportedGuide)), {"error", "unsupported_feature"}},
      {std::make_exception_ptr(fm::GenerationError(Kind::unsupportedLanguageOrLocale)), {"error", "unsupported_language"}},
      {std::make_exception_ptr(fm::GenerationError(Kind::decodingFailure)), {"error", "decoding_failure"}},
      {std::make_exception_ptr(fm::GenerationError(Kind::rateLimited)), {"error", "capacity_exhausted"}},
      {std::make_exception_ptr(fm::GenerationError(Kind::concurrentRequests)), {"error", "protocol_failure"}},
      {std::make_exception_ptr(fm::GenerationError(Kind::refusal)), {"refused", "refusal"}},
      {std::make_exception_ptr(fm::GenerationError(Kind::other)), {"error", "execution_failed"}},
      {std::make_exception_ptr(fm::ToolCallError("t", nullptr)), {"error", "tool_call_failed"}},
      {std::make_exception_ptr(fm::DecodingError("x")), {"error", "decoding_failure"}},
      {std::make_exception_ptr(fm::SchemaError("x")), {"error", "unsupported_feature"}},
      {std::make_exception_ptr(fm::CancellationError()), {"error", "cancelled"}},
      {std::make_exception_ptr(std::system_error(EPIPE, std::generic_category())), {"error", "execution_failed"}},
      {std::make_exception_ptr(42), {"error", "execution_failed"}},
  };
  // EXPECT_EQ does not stop the loop, so one run shows the failing rows together. The printed case
  // number is the zero-based row: case 3 is guardrailViolation.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(mapError(cases[i].first), cases[i].second) << "case " << i;
}

}  // namespace
}  // namespace applefm
