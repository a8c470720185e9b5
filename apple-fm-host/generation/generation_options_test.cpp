/*
 * Builds requests from JSON fragments and checks which failure code or which options come out. One
 * table covers the range limits and the precedence of the codes, and the remaining tests cover
 * values that JSON cannot express and the choice of sampling mode.
 */
#include "generation/generation_options.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "framing/host_failure.hpp"

namespace applefm {
namespace {

// The fragment is pasted after the last fixed field, so it must be empty or begin with a comma.
GenerationRequest request(const std::string& fields) {
  return readRecord<GenerationRequest>(nlohmann::json::parse(R"({"messages":[],"tools":[])" + fields + "}"));
}

// Returns "built" on success, so that one table can hold accepted and refused requests alike.
std::string failureCode(const GenerationRequest& r) {
  try {
    generationOptions(r);
  } catch (const HostFailure& failure) {
    return failure.code;
  }
  return "built";
}

TEST(GenerationOptions, RangeChecksAndTheirOrder) {
  // The last two rows give both topP and topK with one out of range; the range error must win over
  // the unsupported combination.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(,"temperature":0)", "built"},        {R"(,"temperature":1)", "built"},
      {R"(,"temperature":-0.1)", "invalid_request"}, {R"(,"temperature":1.1)", "invalid_request"},
      {R"(,"maximumResponseTokens":1)", "built"}, {R"(,"maximumResponseTokens":0)", "invalid_request"},
      {R"(,"topP":1)", "built"},               {R"(,"topP":0)", "invalid_request"},
      {R"(,"topP":1.5)", "invalid_request"},   {R"(,"topK":1)", "built"},
      {R"(,"topK":0)", "invalid_request"},     {R"(,"topP":0.9,"topK":40)", "unsupported_feature"},
      {R"(,"topP":2,"topK":40)", "invalid_request"}, {R"(,"topP":0.5,"topK":0)", "invalid_request"},
  };
  for (const auto& [fields, expected] : cases) EXPECT_EQ(failureCode(request(fields)), expected) << fields;
}

TEST(GenerationOptions, NonFiniteValuesAreRefused) {
  GenerationRequest r = request("");
  // Set directly on the record, because JSON has no notation for NaN.
  r.temperature = std::nan("");
  EXPECT_EQ(failureCode(r), "invalid_request");
  r = request("");
  r.topP = NAN;
  EXPECT_EQ(failureCode(r), "invalid_request");
}

TEST(GenerationOptions, SamplingModeFollowsTheFieldsGiven) {
  EXPECT_EQ(generationOptions(request("")), fm::GenerationOptions{});
  EXPECT_EQ(generationOptions(request(R"(,"seed":7)")).sampling,
            fm::SamplingMode::randomProbabilityThreshold(1.0, 7));
  EXPECT_EQ(generationOptions(request(R"(,"topK":40)")).sampling, fm::SamplingMode::random(40, std::nullopt));
  EXPECT_EQ(generationOptions(request(R"(,"topP":0.9,"seed":3)")).sampling,
            fm::SamplingMode::randomProbabilityThreshold(0.9, 3));
  const auto options = generationOptions(request(R"(,"temperature":0.3,"maximumResponseTokens":64,"stream":false)"));
  // Temperature and the token limit alone must not select a sampling mode.
  EXPECT_FALSE(options.sampling);
  EXPECT_EQ(options.temperature, 0.3);
  EXPECT_EQ(options.maximumResponseTokens, 64);
}

}  // namespace
}  // namespace applefm
