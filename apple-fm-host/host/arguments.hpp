#pragma once

#include <cstdint>
#include <optional>

namespace applefm {

inline constexpr std::int64_t kLargestFrameLimit = 16777216;

// The frame limit from exactly "--max-frame-bytes <n>", 1 <= n <= 2^24.
std::optional<std::int64_t> parseFrameLimit(int argc, const char* const* argv);

}  // namespace applefm
