/*
 * Writes one flat JSON object into a caller's string, and checks a received JSON text in a single
 * recursive-descent pass. The parser validates the whole text but records only the root object's
 * members, as byte ranges into the caller's data. Lookups and unescaping happen later, on demand,
 * and rely on that validation instead of repeating it. Changing what the parser accepts in a
 * string therefore also changes what DecodeString must cope with.
 */
#include "helper/json_line.h"

#include "helper/utf8.h"

namespace Quillmoor::Agent::Host::Helper {

// ---------------------------------------------------------------- writer

void JsonObjectWriter::WriteStartObject() {
    out_.push_back('{');
    first_ = true;
}

void JsonObjectWriter::WriteEndObject() { out_.push_back('}'); }

void JsonObjectWriter::WriteName(std::string_view name) {
    // The comma goes before each member except the first, so WriteEndObject never has a trailing
    // one to remove.
    if (!first_) out_.push_back(',');
    first_ = false;
    WriteQuoted(name);
    out_.push_back(':');
}

void JsonObjectWriter::WriteString(std::string_view name, std::string_view value) {
    WriteName(name);
    WriteQuoted(value);
}

void JsonObjectWriter::WriteBoolean(std::string_view name, bool value) {
    WriteName(name);
    out_.append(value ? "true" : "false");
}

void JsonObjectWriter::WriteQuoted(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto unit = [&](char32_t u) {
        // Splits a 16-bit unit into four hexadecimal digits, highest first: U+00E9 gives 0, 0, E,
        // 9. Larger code points must be split into surrogates before they come here.
        const char escape[6] = {'\\', 'u', hex[(u >> 12) & 0xF], hex[(u >> 8) & 0xF],
                                hex[(u >> 4) & 0xF], hex[u & 0xF]};
        out_.append(escape, 6);
    };
    out_.push_back('"');
    for (std::size_t position = 0; position < text.size();) {
        // Next moves position past the bytes it decoded, which is why the loop header has no
        // increment.
        const char32_t c = Utf8::Next(text, position);
        switch (c) {
        case '\\': out_.append("\\\\"); continue;
        case '\b': out_.append("\\b"); continue;
        case '\t': out_.append("\\t"); continue;
        case '\n': out_.append("\\n"); continue;
        case '\f': out_.append("\\f"); continue;
        case '\r': out_.append("\\r"); continue;
        case '"': case '&': case '\'': case '+': case '<': case '>': case '`': unit(c); continue;
        default: break;
        }
        if (c >= 0x20 && c <= 0x7E) {
            out_.push_back(static_cast<char>(c));
        } else if (c > 0xFFFF) {
            // JSON escapes hold 16 bits, so higher code points become a surrogate pair. For
            // U+1F600, v is 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200
            // give DE00.
            const char32_t v = c - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            // Reached by control characters without a short form, by 0x7F, and by everything from
            // U+0080 to U+FFFF.
            unit(c);
        }
    }
    out_.push_back('"');
}

// ---------------------------------------------------------------- reader

class JsonReplyParser {
public:
    // Works directly on the reply's private members, so the reply must outlive the parser.
    JsonReplyParser(JsonReply& reply) : reply_(reply), d_(reply.data_), n_(reply.size_) {}

    void Run() {
        SkipWhiteSpace();
        if (pos_ == n_) Fail("The input does not contain any JSON tokens.");
        const JsonReply::Value root = ParseValue(true);
        reply_.root_kind_ = root.Kind;
        SkipWhiteSpace();
        if (pos_ != n_) Fail("Additional text follows the JSON value.");
    }

private:
    [[noreturn]] void Fail(const char* what) const {
        std::size_t line = 0;
        std::size_t column = 0;
        for (std::size_t i = 0; i < pos_ && i < n_; ++i) {
            if (d_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        throw JsonParseError(std::string(what) + " LineNumber: " + std::to_string(line) +
                             " | BytePositionInLine: " + std::to_string(column) + ".");
    }

    bool AtEnd() const noexcept { return pos_ >= n_; }

    void SkipWhiteSpace() noexcept {
        while (pos_ < n_ && (d_[pos_] == ' ' || d_[pos_] == '\t' || d_[pos_] == '\n' ||
                             d_[pos_] == '\r'))
            ++pos_;
    }

    // The root flag is true only for the outermost value and reaches only ParseObject, which uses
    // it to decide whether members are recorded.
    JsonReply::Value ParseValue(bool root) {
        SkipWhiteSpace();
        if (AtEnd()) Fail("Expected a value, reached the end of the data.");
        switch (d_[pos_]) {
        case '{': return ParseObject(root);
        case '[': return ParseArray();
        case '"': return ParseString();
        case 't': return ParseLiteral("true", JsonKind::True);
        case 'f': return ParseLiteral("false", JsonKind::False);
        case 'n': return ParseLiteral("null", JsonKind::Null);
        default: break;
        }
        if (d_[pos_] == '-' || (d_[pos_] >= '0' && d_[pos_] <= '9')) return ParseNumber();
        Fail("Invalid start of a value.");
    }

    void Enter() {
        // Objects and arrays share one depth: 64 open at once pass and the 65th fails. This also
        // bounds the recursion, and with it the stack a hostile reply can use.
        if (++depth_ > JsonReply::MaxDepth)
            Fail("The maximum nesting depth of 64 is exceeded.");
    }

    JsonReply::Value ParseObject(bool record) {
        const std::size_t begin = pos_;
        Enter();
        ++pos_;
        SkipWhiteSpace();
        // The empty object is settled here because the loop below insists on a property name.
        if (!AtEnd() && d_[pos_] == '}') {
            ++pos_;
            --depth_;
            return {JsonKind::Object, begin, pos_};
        }
        for (;;) {
            SkipWhiteSpace();
            if (AtEnd()) Fail("Expected a property name, reached the end of the data.");
            if (d_[pos_] != '"') Fail("Expected a property name in double quotes.");
            const JsonReply::Value name = ParseString();
            SkipWhiteSpace();
            if (AtEnd() || d_[pos_] != ':') Fail("Expected ':' after a property name.");
            ++pos_;
            const JsonReply::Value content = ParseValue(false);
            // Nested members are checked but not kept: {"a":{"b":1},"c":2} records a and c.
            // Duplicates are all appended in order, which Member depends on.
            if (record) reply_.members_.push_back({name, content});
            SkipWhiteSpace();
            if (AtEnd()) Fail("Expected ',' or '}', reached the end of the data.");
            if (d_[pos_] == ',') {
                ++pos_;
                SkipWhiteSpace();
                if (!AtEnd() && d_[pos_] == '}') Fail("A trailing comma is not allowed.");
                continue;
            }
            if (d_[pos_] != '}') Fail("Expected ',' or '}' after a property value.");
            ++pos_;
            --depth_;
            return {JsonKind::Object, begin, pos_};
        }
    }

    JsonReply::Value ParseArray() {
        const std::size_t begin = pos_;
        Enter();
        ++pos_;
        SkipWhiteSpace();
        if (!AtEnd() && d_[pos_] == ']') {
            ++pos_;
            --depth_;
            return {JsonKind::Array, begin, pos_};
        }
        for (;;) {
            // The elements' positions are dropped, so an array is known afterwards only by its own
            // range.
            ParseValue(false);
            SkipWhiteSpace();
            if (AtEnd()) Fail("Expected ',' or ']', reached the end of the data.");
            if (d_[pos_] == ',') {
                ++pos_;
                SkipWhiteSpace();
                if (!AtEnd() && d_[pos_] == ']') Fail("A trailing comma is not allowed.");
                continue;
            }
            if (d_[pos_] != ']') Fail("Expected ',' or ']' after a value.");
            ++pos_;
            --depth_;
            return {JsonKind::Array, begin, pos_};
        }
    }

    int HexDigit(std::size_t at) const noexcept {
        // Past the end counts as no digit, so an escape cut off by the end of the data fails like
        // one with a wrong character.
        if (at >= n_) return -1;
        const unsigned char c = d_[at];
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads \uXXXX at pos_ (pos_ on the backslash); returns the unit.
    char32_t ParseUnicodeEscape() {
        if (pos_ + 1 >= n_ || d_[pos_] != '\\' || d_[pos_ + 1] != 'u')
            Fail("Expected a \\u escape.");
        char32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int digit = HexDigit(pos_ + 2 + k);
            if (digit < 0) Fail("A \\u escape needs four hexadecimal digits.");
            value = value * 16 + static_cast<char32_t>(digit);
        }
        // The position moves only after all four digits are valid, so an error points at the
        // backslash.
        pos_ += 6;
        return value;
    }

    // Callers make sure that pos_ is on the opening quote. The range leaves out both quotes and
    // keeps the escapes as they are: for "ab" at position 0, Begin is 1 and End is 3.
    JsonReply::Value ParseString() {
        ++pos_;  // opening quote
        const std::size_t begin = pos_;
        for (;;) {
            if (AtEnd()) Fail("A string is not closed before the end of the data.");
            const unsigned char c = d_[pos_];
            if (c == '"') {
                const std::size_t end = pos_++;
                return {JsonKind::String, begin, end};
            }
            if (c < 0x20) Fail("A control character is not allowed within a string.");
            if (c == '\\') {
                if (pos_ + 1 >= n_) Fail("A string is not closed before the end of the data.");
                const unsigned char e = d_[pos_ + 1];
                if (e == 'u') {
                    const char32_t unit = ParseUnicodeEscape();
                    // A low surrogate is legal only directly after a high one, whose branch below
                    // consumes both. DecodeString joins pairs without checking, so no lone half
                    // may get through.
                    if (unit >= 0xDC00 && unit <= 0xDFFF) Fail("A \\u escape holds a lone surrogate.");
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (pos_ + 1 >= n_ || d_[pos_] != '\\' || d_[pos_ + 1] != 'u')
                            Fail("A \\u escape holds a lone surrogate.");
                        const char32_t second = ParseUnicodeEscape();
                        if (second < 0xDC00 || second > 0xDFFF)
                            Fail("A \\u escape holds a lone surrogate.");
                    }
                    continue;
                }
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                    e != 'r' && e != 't')
                    Fail("Invalid escape within a string.");
                // Stepping over both bytes keeps an escaped quote from closing the string.
                pos_ += 2;
                continue;
            }
            if (c < 0x80) {
                ++pos_;
                continue;
            }
            const std::string_view rest(reinterpret_cast<const char*>(d_ + pos_), n_ - pos_);
            std::size_t length = 0;
            const char32_t decoded = Utf8::Next(rest, length);
            // Next reports ill-formed bytes as U+FFFD, which is also a legal character. Only its
            // true encoding, EF BF BD, is let through; any other source of that result is an
            // error.
            if (decoded == Utf8::Replacement &&
                !(length == 3 && rest[0] == '\xEF' && rest[1] == '\xBF' && rest[2] == '\xBD'))
                Fail("A string holds text that is not well-formed UTF-8.");
            pos_ += length;
        }
    }

    // What follows the word is left to the caller: in truex the x is refused there as unexpected
    // text.
    JsonReply::Value ParseLiteral(std::string_view word, JsonKind kind) {
        const std::size_t begin = pos_;
        for (char expected : word) {
            if (AtEnd() || d_[pos_] != static_cast<unsigned char>(expected))
                Fail("Invalid literal.");
            ++pos_;
        }
        return {kind, begin, pos_};
    }

    bool Digit() const noexcept { return !AtEnd() && d_[pos_] >= '0' && d_[pos_] <= '9'; }

    // Checks the grammar and keeps the range without computing a number, so no size can overflow.
    JsonReply::Value ParseNumber() {
        const std::size_t begin = pos_;
        if (d_[pos_] == '-') ++pos_;
        if (!Digit()) Fail("Invalid number.");
        // A leading zero ends the integer part. In 012 the remaining 12 is left for the caller,
        // which refuses it.
        if (d_[pos_] == '0') {
            ++pos_;
        } else {
            while (Digit()) ++pos_;
        }
        if (!AtEnd() && d_[pos_] == '.') {
            ++pos_;
            if (!Digit()) Fail("Invalid number.");
            while (Digit()) ++pos_;
        }
        if (!AtEnd() && (d_[pos_] == 'e' || d_[pos_] == 'E')) {
            ++pos_;
            if (!AtEnd() && (d_[pos_] == '+' || d_[pos_] == '-')) ++pos_;
            if (!Digit()) Fail("Invalid number.");
            while (Digit()) ++pos_;
        }
        return {JsonKind::Number, begin, pos_};
    }

    JsonReply& reply_;
    const unsigned char* d_;
    std::size_t n_;
    // The next unread byte; it never passes n_.
    std::size_t pos_ = 0;
    int depth_ = 0;
};

JsonReply JsonReply::Parse(const unsigned char* data, std::size_t size) {
    JsonReply reply(data, size);
    JsonReplyParser(reply).Run();
    return reply;
}

// Takes only string values that came from this reply, since escapes are read without bounds or
// digit checks. The output fits because a short escape of 2 bytes gives 1, a single unicode escape
// of 6 gives at most 3, and a surrogate pair of 12 gives 4.
std::size_t JsonReply::DecodeString(const Value& value, unsigned char* out) const noexcept {
    std::size_t written = 0;
    const auto hex = [&](std::size_t at) {
        char32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const unsigned char c = data_[at + k];
            // Setting bit 0x20 folds upper case into lower: B (0x42) becomes b (0x62) and yields
            // 11.
            v = v * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return v;
    };
    for (std::size_t i = value.Begin; i < value.End;) {
        const unsigned char c = data_[i];
        if (c != '\\') {
            out[written++] = c;
            ++i;
            continue;
        }
        const unsigned char e = data_[i + 1];
        if (e == 'u') {
            char32_t code = hex(i + 2);
            i += 6;
            if (code >= 0xD800 && code <= 0xDBFF) {
                // Joins the pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                code = 0x10000 + ((code - 0xD800) << 10) + (hex(i + 2) - 0xDC00);
                i += 6;
            }
            written += Utf8::Encode(code, out + written);
            continue;
        }
        // A quote, backslash or slash stands for itself; the letters below are replaced.
        unsigned char plain = e;
        switch (e) {
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        default: break;
        }
        out[written++] = plain;
        i += 2;
    }
    return written;
}

std::string JsonReply::DecodeString(const Value& value) const {
    // Sized for the raw text first, then cut to the length actually decoded.
    std::string text(value.End - value.Begin, '\0');
    text.resize(DecodeString(value, reinterpret_cast<unsigned char*>(text.data())));
    return text;
}

std::optional<JsonReply::Value> JsonReply::Member(std::string_view name) const {
    if (root_kind_ != JsonKind::Object) return std::nullopt;
    // Searching from the back lets the last duplicate win. Names are unescaped before comparing,
    // so a key spelled with unicode escapes still matches.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (DecodeString(it->Name) == name) return it->Content;
    }
    return std::nullopt;
}

std::optional<JsonReply::Value> JsonReply::StringMember(std::string_view name) const {
    auto member = Member(name);
    // A member of another kind reads as absent, even if an earlier duplicate held a string.
    if (member && member->Kind == JsonKind::String) return member;
    return std::nullopt;
}

bool JsonReply::IsTrue(std::string_view name) const {
    auto member = Member(name);
    // The string "true" and the number 1 do not count.
    return member && member->Kind == JsonKind::True;
}

}  // namespace Quillmoor::Agent::Host::Helper
