// The channel's JSON writer against its reader: any name and value bytes come out as pure
// ASCII that the reader parses back to the same text, made well-formed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helper/json_line.h"
#include "helper/utf8.h"

namespace Helper = Quillmoor::Agent::Host::Helper;

namespace {

// Decodes and re-encodes one code point at a time, so ill-formed bytes become U+FFFD exactly as in
// the writer. Raw input could not be compared with what the reader returns.
std::string well_formed(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) Helper::Utf8::Append(out, Helper::Utf8::Next(text, pos));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // The first NUL divides name from value: the bytes a, NUL, b give name "a" and value "b".
    // Later NULs stay in the value, and a leading NUL gives an empty name.
    const size_t cut = all.find('\0');
    const std::string_view name = cut == std::string_view::npos ? std::string_view("value") : all.substr(0, cut);
    const std::string_view value = cut == std::string_view::npos ? all : all.substr(cut + 1);

    std::string out;
    Helper::JsonObjectWriter writer(out);
    writer.WriteStartObject();
    writer.WriteString(name, value);
    // The reader takes the last of two equal names, so a second "flag" would hide the string under
    // test.
    writer.WriteBoolean(name == "flag" ? "other" : "flag", true);
    writer.WriteEndObject();
    for (char c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) __builtin_trap();
    }
    const Helper::JsonReply reply =
        Helper::JsonReply::Parse(reinterpret_cast<const unsigned char*>(out.data()), out.size());
    const std::string wanted_name = well_formed(name);
    auto v = reply.StringMember(wanted_name);
    // Under the name "flag" only the ASCII check and the parse count.
    if (wanted_name != "flag") {
        if (!v || reply.DecodeString(*v) != well_formed(value)) __builtin_trap();
        if (!reply.IsTrue("flag")) __builtin_trap();
    }
    return 0;
}
