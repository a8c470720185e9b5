#pragma once

#include <cstddef>
#include <optional>
#include <string>

// What the property-list stand-in settles from a file's bytes before libplist reads them.
// libplist recurses once per level when it builds a binary tree and when it frees any tree,
// builds a binary object again for every reference to it, and keeps a text only up to its first
// NUL (XML texts, ASCII strings of the binary form).
namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform {

// Deepest nesting of arrays and dictionaries converted; no information property list comes near.
inline constexpr std::size_t kMaximumPlistDepth = 512;

enum class PlistBytesCheck {
    Readable,
    Unreadable,   // libplist would refuse it too, at a point it may not reach safely
    BadEncoding,  // holds NULs and every byte that could stand in for them
    TooDeep,      // nested deeper than kMaximumPlistDepth
    TooLarge,     // shared objects that expand to more nodes than the file has bytes
};

struct PreparedPlist {
    PlistBytesCheck check = PlistBytesCheck::Readable;
    // Set when NULs of the file's texts were replaced: the byte now standing for each of them,
    // one that no UTF-8 text holds and that no text of the file held.
    std::optional<char> nul_mark;
};

// Checks data and, where libplist would cut a text at a NUL, replaces those NULs with the mark.
PreparedPlist PreparePlistBytes(std::string& data);

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform
