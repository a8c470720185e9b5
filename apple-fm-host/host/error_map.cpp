/*
 * Translates an exception captured during a run into the status and code of a terminal event.
 * mapError rethrows the pointer to find the exception's type, and hands model errors to
 * mapGenerationError for a second choice by kind. Exceptions of unlisted types end as
 * executionFailed.
 */
#include "host/error_map.hpp"

#include "framing/host_failure.hpp"
#include "platform/errors.hpp"

namespace applefm {
namespace {

TerminalOutcome error(const char* code) { return {"error", code}; }

TerminalOutcome mapGenerationError(fm::GenerationError::Kind kind) {
  using Kind = fm::GenerationError::Kind;
  switch (kind) {
    case Kind::exceededContextWindowSize: return error(codes::contextLengthExceeded);
    case Kind::assetsUnavailable: return error(codes::modelUnavailable);
    // This kind and `refusal` give the status "refused"; the others give "error".
    case Kind::guardrailViolation: return {"refused", codes::guardrailViolation};
    case Kind::unsupportedGuide: return error(codes::unsupportedFeature);
    case Kind::unsupportedLanguageOrLocale: return error(codes::unsupportedLanguage);
    case Kind::decodingFailure: return error(codes::decodingFailure);
    case Kind::rateLimited: return error(codes::capacityExhausted);
    // Two requests on one session is our fault, not the system's capacity.
    case Kind::concurrentRequests: return error(codes::protocolFailure);
    case Kind::refusal: return {"refused", codes::refusal};
    case Kind::other: break;
  }
  // The switch has no default, so `other` and a value outside the enum both end here.
  return error(codes::executionFailed);
}

}  // namespace

TerminalOutcome mapError(std::exception_ptr thrown) {
  try {
    // Needs a non-null pointer; rethrowing a null one is undefined.
    std::rethrow_exception(thrown);
  } catch (const HostFailure& failure) {
    // A HostFailure already carries its code, which passes through unchanged.
    return {"error", failure.code};
  } catch (const fm::GenerationError& failure) {
    return mapGenerationError(failure.kind);
  } catch (const fm::ToolCallError&) {
    return error(codes::toolCallFailed);
  } catch (const fm::DecodingError&) {
    return error(codes::decodingFailure);
  } catch (const fm::SchemaError&) {
    return error(codes::unsupportedFeature);
  } catch (const fm::CancellationError&) {
    return error(codes::cancelled);
  } catch (...) {
    return error(codes::executionFailed);
  }
}

}  // namespace applefm
