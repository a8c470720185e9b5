#include "platform/generated_content.hpp"

#include "platform/errors.hpp"
#include "platform/json_depth.hpp"

namespace fm {

GeneratedContent GeneratedContent::fromJson(std::string_view text) {
  if (!jsonDepthWithin(text)) throw DecodingError("JSON nested too deeply");
  try {
    return GeneratedContent(nlohmann::ordered_json::parse(text), std::nullopt, true);
  } catch (const nlohmann::json::exception& error) {
    // Not only syntax: a number beyond the range of a double is an out_of_range error.
    throw DecodingError(error.what());
  }
}

std::string GeneratedContent::jsonString() const { return value_.dump(); }

}  // namespace fm
