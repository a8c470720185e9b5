#pragma once

#include <string>
#include <string_view>

// Text helpers for what the helper reads from tools and from the front-end's files.
namespace Quillmoor::Agent::Host::Hosting {

// Code points of UTF-8 text; malformed sequences become U+FFFD.
std::u32string DecodeUtf8(std::string_view text);
// Whether the bytes are UTF-8 without a malformed sequence (overlong forms and surrogates are).
bool IsWellFormedUtf8(std::string_view text);
void AppendUtf8(char32_t code_point, std::string& out);

// The bytes of a text file as UTF-8: a byte-order mark at the start selects UTF-8,
// UTF-16 or UTF-32 and is dropped; without one the bytes are read as UTF-8.
std::string DecodeTextFile(std::string_view bytes);

// Removes Unicode white space at both ends, or at the end only.
std::string TrimWhiteSpace(std::string_view text);
std::string TrimTrailingWhiteSpace(std::string_view text);

}  // namespace Quillmoor::Agent::Host::Hosting
