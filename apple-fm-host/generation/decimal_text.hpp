#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace applefm {

// An optional single sign followed by one or more ASCII digits and nothing else,
// as a signed 64-bit value; nothing when out of range or malformed.
std::optional<std::int64_t> parseIntegerText(std::string_view text);

// Decimal or exponent text converted by the C library in the C locale, whole
// text consumed, no leading whitespace, finite result; nothing otherwise.
std::optional<double> parseFiniteNumberText(std::string_view text);

}  // namespace applefm
