/*
 * Turns arbitrary bytes into code points and back into well-formed UTF-8. Next reads one code
 * point and moves the caller's position, Encode writes one, and CutToUtf16Units loops over both
 * while counting UTF-16 units. That loop ends because Next moves forward by at least one byte even
 * on ill-formed input. Next reads text[position] without a bounds test, so callers must pass a
 * position below text.size().
 */
#include "helper/utf8.h"

namespace Quillmoor::Agent::Host::Helper::Utf8 {

char32_t Next(std::string_view text, std::size_t& position) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(position);
    if (lead < 0x80) {
        ++position;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    // These bounds apply to the second byte alone; the loop goes back to 80..BF for the third and
    // fourth.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // Bytes 80..C1 and F5..FF cannot start a sequence, so each one is replaced on its own.
        ++position;
        return Replacement;
    }
    std::size_t i = position + 1;
    for (std::size_t k = 1; k < length; ++k, ++i) {
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
            // In E2 82 41 the mismatch is at 41: E2 82 gives one Replacement, and the next call
            // reads 41 as a letter.
            position = i;  // the maximal subpart ends before the offending byte
            return Replacement;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    position = i;
    return value;
}

std::size_t Encode(char32_t c, unsigned char* out) noexcept {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = Replacement;
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

void Append(std::string& out, char32_t code_point) {
    unsigned char bytes[4];
    const std::size_t n = Encode(code_point, bytes);
    out.append(reinterpret_cast<const char*>(bytes), n);
}

std::string CutToUtf16Units(std::string_view text, std::size_t max_units) {
    std::string out;
    // A unit needs at most three bytes, since four-byte characters count as two units. This is an
    // estimate, not a limit: a stray byte grows to the three bytes of Replacement.
    out.reserve(text.size() < max_units * 3 ? text.size() : max_units * 3);
    std::size_t units = 0;
    for (std::size_t position = 0; position < text.size();) {
        const char32_t c = Next(text, position);
        const std::size_t width = c > 0xFFFF ? 2 : 1;
        // With max_units 3, two letters followed by U+1F600 stop at 2 units; whatever follows is
        // dropped too, even if it would fit.
        if (units + width > max_units) break;
        units += width;
        Append(out, c);
    }
    return out;
}

}  // namespace Quillmoor::Agent::Host::Helper::Utf8
