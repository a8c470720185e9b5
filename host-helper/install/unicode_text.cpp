/*
 * Reads text bytes as Unicode and gives back well-formed UTF-8, with or without white space at the
 * ends. NextCodePoint is the single UTF-8 parser, and both DecodeUtf8 and IsWellFormedUtf8 step
 * through the input with it. The decoders go through a sequence of code points in which U+FFFD
 * stands for whatever could not be read, and EncodeUtf8 writes that sequence back through
 * AppendUtf8. Malformed input is therefore replaced rather than reported, except by
 * IsWellFormedUtf8. No state is kept between calls.
 */
#include "install/unicode_text.h"


namespace Quillmoor::Agent::Host::Hosting {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// U+200B and U+FEFF are not in the set, so trimming stops at a zero-width space or a stray
// byte-order mark.
bool IsWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the code point that starts at text[i] and its value; malformed gives length 1.
std::pair<size_t, char32_t> NextCodePoint(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return {1, lead};
    size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // minimum is the smallest value that needs this length; it exposes overlong forms below. C0 80
    // decodes to 0, which is under 0x80, and is rejected.
    if ((lead & 0xE0) == 0xC0) { length = 2; value = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; value = lead & 0x0F; minimum = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; value = lead & 0x07; minimum = 0x10000; }
    else return {1, kReplacement};
    // Keeps the loop below inside the text. A sequence cut off by the end costs one U+FFFD per
    // byte: a final E2 82 gives two.
    if (i + length > text.size()) return {1, kReplacement};
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {1, kReplacement};
        // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {1, kReplacement};
    }
    return {length, value};
}

std::string EncodeUtf8(const std::u32string& code_points) {
    std::string out;
    for (char32_t c : code_points) AppendUtf8(c, out);
    return out;
}

std::string DecodeUtf16(std::string_view bytes, bool little_endian) {
    std::u32string code_points;
    const auto unit = [&](size_t i) -> char32_t {
        const auto lo = static_cast<unsigned char>(bytes[little_endian ? i : i + 1]);
        const auto hi = static_cast<unsigned char>(bytes[little_endian ? i + 1 : i]);
        return static_cast<char32_t>(hi << 8 | lo);
    };
    size_t i = 0;
    // Written as i + 1 < size because size - 1 would wrap around for an empty view.
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                code_points.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                // With the loop's own step this consumes the four bytes of the pair.
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD, and the unit after it is still read in
        // its own right.
        code_points.push_back(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
    }
    if (i < bytes.size()) code_points.push_back(kReplacement);
    return EncodeUtf8(code_points);
}

std::string DecodeUtf32(std::string_view bytes, bool little_endian) {
    std::u32string code_points;
    size_t i = 0;
    for (; i + 3 < bytes.size(); i += 4) {
        char32_t value = 0;
        for (size_t k = 0; k < 4; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + (little_endian ? 3 - k : k)]);
            value = value << 8 | b;
        }
        const bool valid = value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        code_points.push_back(valid ? value : kReplacement);
    }
    // One to three leftover bytes become a single U+FFFD.
    if (i < bytes.size()) code_points.push_back(kReplacement);
    return EncodeUtf8(code_points);
}

bool StartsWith(std::string_view bytes, std::initializer_list<unsigned char> prefix) {
    if (bytes.size() < prefix.size()) return false;
    size_t i = 0;
    for (unsigned char b : prefix) {
        // The cast matters where char is signed: 0xEF would otherwise compare as a negative
        // number.
        if (static_cast<unsigned char>(bytes[i++]) != b) return false;
    }
    return true;
}

}  // namespace

// Does not check c: the decoders here have already replaced surrogates and values above U+10FFFF.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::u32string DecodeUtf8(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        const auto [length, value] = NextCodePoint(text, i);
        out.push_back(value);
        // length is at least 1 even for malformed input, so the loop ends.
        i += length;
    }
    return out;
}

bool IsWellFormedUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto [length, value] = NextCodePoint(text, i);
        // A well-formed U+FFFD takes three bytes; one byte read as U+FFFD is a malformed one.
        if (length == 1 && value == kReplacement) return false;
        i += length;
    }
    return true;
}

std::string DecodeTextFile(std::string_view bytes) {
    if (StartsWith(bytes, {0xEF, 0xBB, 0xBF})) return EncodeUtf8(DecodeUtf8(bytes.substr(3)));
    // Must come before the UTF-16 test, because this mark begins with FF FE, the little-endian
    // UTF-16 mark.
    if (StartsWith(bytes, {0xFF, 0xFE, 0x00, 0x00})) return DecodeUtf32(bytes.substr(4), true);
    if (StartsWith(bytes, {0x00, 0x00, 0xFE, 0xFF})) return DecodeUtf32(bytes.substr(4), false);
    if (StartsWith(bytes, {0xFF, 0xFE})) return DecodeUtf16(bytes.substr(2), true);
    if (StartsWith(bytes, {0xFE, 0xFF})) return DecodeUtf16(bytes.substr(2), false);
    return EncodeUtf8(DecodeUtf8(bytes));
}

// Works on code points so that a multi-byte space such as U+3000 (E3 80 80) is removed whole.
// Malformed bytes in the rest of the text come out as U+FFFD.
std::string TrimTrailingWhiteSpace(std::string_view text) {
    std::u32string code_points = DecodeUtf8(text);
    while (!code_points.empty() && IsWhiteSpace(code_points.back())) code_points.pop_back();
    return EncodeUtf8(code_points);
}

std::string TrimWhiteSpace(std::string_view text) {
    const std::u32string code_points = DecodeUtf8(text);
    size_t begin = 0;
    // end is exclusive; text that is all white space leaves begin equal to end and yields an empty
    // string.
    size_t end = code_points.size();
    while (begin < end && IsWhiteSpace(code_points[begin])) ++begin;
    while (end > begin && IsWhiteSpace(code_points[end - 1])) --end;
    return EncodeUtf8(code_points.substr(begin, end - begin));
}

}  // namespace Quillmoor::Agent::Host::Hosting
