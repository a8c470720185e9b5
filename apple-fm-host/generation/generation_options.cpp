/*
 * Checks a request's sampling fields, then maps them to framework options; fields left out stay
 * unset.
 */
#include "generation/generation_options.hpp"

#include <cmath>

#include "framing/host_failure.hpp"

namespace applefm {

fm::GenerationOptions generationOptions(const GenerationRequest& request) {
  const auto invalid = [] { throw HostFailure(codes::invalidRequest); };
  if (request.temperature) {
    const double t = *request.temperature;
    // NaN fails both comparisons, so without the isfinite test it would pass as in range.
    if (!std::isfinite(t) || t < 0 || t > 1) invalid();
  }
  if (request.maximumResponseTokens && *request.maximumResponseTokens < 1) invalid();
  if (request.topP) {
    const double p = *request.topP;
    // Zero is excluded here, unlike for temperature, while 1 is allowed.
    if (!std::isfinite(p) || p <= 0 || p > 1) invalid();
  }
  if (request.topK && *request.topK < 1) invalid();
  // Comes after the range checks, so topP 2 with topK 40 is an invalid request and only two valid
  // values together are reported as unsupported.
  if (request.topP && request.topK) throw HostFailure(codes::unsupportedFeature);

  fm::GenerationOptions options;
  if (request.topK) {
    options.sampling = fm::SamplingMode::random(*request.topK, request.seed);
  } else if (request.topP) {
    options.sampling = fm::SamplingMode::randomProbabilityThreshold(*request.topP, request.seed);
  } else if (request.seed) {
    // A seed alone still asks for seeded random sampling.
    options.sampling = fm::SamplingMode::randomProbabilityThreshold(1.0, request.seed);
  }
  options.temperature = request.temperature;
  options.maximumResponseTokens = request.maximumResponseTokens;
  return options;
}

}  // namespace applefm
