// JSON for the front-end channel: a compact object writer whose output is pure ASCII, and a
// strict reader of one reply object that keeps no copy of the reply's bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmoor::Agent::Host::Helper {

// Writes the members of one object. Text is taken as UTF-8; ill-formed bytes are written as
// U+FFFD. Every character outside 0x20-0x7E and each of " \ & ' + < > ` is escaped (\b \t \n \f
// \r and \\ in their short form, all others as \uXXXX with upper-case hexadecimal digits).
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::string& out) : out_(out) {}
    void WriteStartObject();
    void WriteEndObject();
    void WriteString(std::string_view name, std::string_view value);
    void WriteBoolean(std::string_view name, bool value);

private:
    void WriteName(std::string_view name);
    void WriteQuoted(std::string_view text);

    std::string& out_;
    bool first_ = true;
};

// The text of a JSON document that breaks the grammar, is nested deeper than allowed, or is not
// well-formed UTF-8. The message names the position only, never the text.
class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class JsonKind { Object, Array, String, Number, True, False, Null };

// One parsed reply. It refers to the caller's bytes, which must outlive it; only positions are
// stored. Duplicate member names: the last definition counts.
class JsonReply {
public:
    static constexpr int MaxDepth = 64;

    // Parses exactly one JSON value (white space around it allowed). Throws JsonParseError.
    static JsonReply Parse(const unsigned char* data, std::size_t size);

    JsonKind RootKind() const noexcept { return root_kind_; }

    struct Value {
        JsonKind Kind;
        std::size_t Begin;  // for strings: the first byte after the opening quote
        std::size_t End;    // for strings: the closing quote
    };

    // The member of a root object with that name; nothing when the root is not an object or the
    // member is absent.
    std::optional<Value> Member(std::string_view name) const;

    // The member when it holds a string / the JSON literal true.
    std::optional<Value> StringMember(std::string_view name) const;
    bool IsTrue(std::string_view name) const;

    // The unescaped UTF-8 text of a string value, written to out, which must hold at least
    // End - Begin bytes (unescaping never lengthens). Returns the number of bytes written.
    std::size_t DecodeString(const Value& value, unsigned char* out) const noexcept;
    std::string DecodeString(const Value& value) const;

private:
    struct MemberEntry {
        Value Name;
        Value Content;
    };
    JsonReply(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    const unsigned char* data_;
    std::size_t size_;
    JsonKind root_kind_ = JsonKind::Null;
    std::vector<MemberEntry> members_;

    friend class JsonReplyParser;
};

}  // namespace Quillmoor::Agent::Host::Helper
