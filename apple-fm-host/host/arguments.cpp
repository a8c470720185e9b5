/*
 * Accepts one exact command line form and gives nullopt for the rest.
 */
#include "host/arguments.hpp"

#include <string_view>

#include "generation/decimal_text.hpp"

namespace applefm {

std::optional<std::int64_t> parseFrameLimit(int argc, const char* const* argv) {
  // argc counts the program name, and checking it first keeps argv[1] and argv[2] in range.
  if (argc != 3 || std::string_view(argv[1]) != "--max-frame-bytes") return std::nullopt;
  const std::optional<std::int64_t> limit = parseIntegerText(argv[2]);
  if (!limit || *limit < 1 || *limit > kLargestFrameLimit) return std::nullopt;
  return limit;
}

}  // namespace applefm
