#pragma once

#include <string>
#include <string_view>

namespace Quillmoor::Agent::Host::Hosting {

// A JSON string literal with the records' escaping: the quotation mark as \u0022, the
// reverse solidus doubled, the five short control escapes, and every other control
// character, every non-ASCII character and each of < > & ' + ` as \uXXXX (upper-case hex,
// characters beyond the Basic Multilingual Plane as two escapes).
std::string JsonString(std::string_view utf8);

}  // namespace Quillmoor::Agent::Host::Hosting
