/*
 * Encodes text as a JSON literal in one pass over its decoded code points; the result is plain
 * ASCII whatever the input holds.
 */
#include "install/json_text.h"

#include <cstdio>

#include "install/unicode_text.h"

namespace Quillmoor::Agent::Host::Hosting {
namespace {

void AppendEscape(char32_t unit, std::string& out) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(unit));
    out += buffer;
}

}  // namespace

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    for (char32_t c : DecodeUtf8(utf8)) {
        switch (c) {
        // Each handled case uses `continue` to go on with the next code point, so it never reaches
        // the range test below the switch.
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '"': case '<': case '>': case '&': case '\'': case '+': case '`':
            AppendEscape(c, out);
            continue;
        default:
            break;
        }
        if (c < 0x20 || c >= 0x7F) {
            if (c >= 0x10000) {
                AppendEscape(0xD800 + ((c - 0x10000) >> 10), out);
                AppendEscape(0xDC00 + ((c - 0x10000) & 0x3FF), out);
            } else {
                AppendEscape(c, out);
            }
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

}  // namespace Quillmoor::Agent::Host::Hosting
