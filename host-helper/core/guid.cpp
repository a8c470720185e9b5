/*
 * Converts identifiers between 16 bytes and hyphenated hexadecimal text. Both directions keep the
 * bytes in text order, without swapping the leading groups, so what ToString prints parses back to
 * an equal value.
 */
#include "core/guid.h"

namespace Quillmoor::Agent::Host::Hosting {

namespace {

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<Guid> Guid::Parse(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    // This fixes the bounds of the loop below, which indexes without further checks.
    if (text.size() != 36) return std::nullopt;
    Guid guid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = HexValue(text[i]);
        // Every group has an even number of digits, so a pair cannot straddle a hyphen position
        // and i + 1 is at most 35.
        int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "a7" this stores 10 * 16 + 7 = 167.
        guid.Bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return guid;
}

std::string Guid::ToString() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < Bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[Bytes[i] >> 4]);
        text.push_back(digits[Bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace Quillmoor::Agent::Host::Hosting
