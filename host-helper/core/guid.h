// A 128-bit identifier read from and printed in the hyphenated 8-4-4-4-12 form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quillmoor::Agent::Host::Hosting {

struct Guid {
    std::array<std::uint8_t, 16> Bytes{};

    // Accepts exactly 36 characters "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hexadecimal digits of
    // either case), with white space around them ignored. Braces, parentheses and the 32-digit
    // form are refused.
    static std::optional<Guid> Parse(std::string_view text);

    // The canonical hyphenated lower-case form.
    std::string ToString() const;

    bool operator==(const Guid&) const = default;
};

}  // namespace Quillmoor::Agent::Host::Hosting
