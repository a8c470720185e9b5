// UTF-8 text as the helper receives it on its command line: decoded code point by code point,
// with every ill-formed sequence read as U+FFFD (one replacement per maximal ill-formed subpart),
// so that any byte string becomes well-formed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Quillmoor::Agent::Host::Helper::Utf8 {

inline constexpr char32_t Replacement = 0xFFFD;

// Decodes the code point at text[position], advancing position past it. Ill-formed input yields
// Replacement and advances past the maximal subpart (at least one byte).
char32_t Next(std::string_view text, std::size_t& position) noexcept;

// Appends the UTF-8 encoding of a scalar value (surrogates and values above U+10FFFF become
// Replacement).
void Append(std::string& out, char32_t code_point);

// Encodes into out (room for 4 bytes); returns the number of bytes written.
std::size_t Encode(char32_t code_point, unsigned char* out) noexcept;

// The text made well-formed, cut to at most max_units UTF-16 code units. A character outside the
// Basic Multilingual Plane that does not fit whole is left out (a pair is never split).
std::string CutToUtf16Units(std::string_view text, std::size_t max_units);

}  // namespace Quillmoor::Agent::Host::Helper::Utf8
