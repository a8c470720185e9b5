/*
 * Answers one command form, the conversion of a property list file to JSON on standard output,
 * with libplist doing the parsing. PlistToJsonStandIn reads the bytes and has PreparePlistBytes
 * check and adjust them before anything is parsed, because the parse and the recursive walk in
 * ToJson both rely on the limits checked there. The walk shares one Conversion, which takes the
 * NUL mark down to the texts and brings back word of values without a JSON form. Thrown failures
 * leave the walk at once and become exit code 1 with a message led by the path.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "install/platform/bundle_tools.h"
#include "install/platform/plist_bytes_linux.h"
#include "install/unicode_text.h"

namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform {
namespace {

// Meant for the root alone: freeing it frees the whole tree, so nodes taken from arrays and
// dictionaries are borrowed and must not be freed.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// What stops a conversion at once: the real tool would not have read the file.
struct Unreadable {};
struct BadEncoding {};

struct Conversion {
    std::optional<char> nul_mark;
    // JSON has no dates, data or keyed-archive ids, and no infinite or undefined numbers. The
    // real tool refuses those only once the whole file is read, so a text it cannot read, met
    // later, still decides the failure.
    bool unconvertible = false;
};

// libplist 2.2 gives a key only as a C string (asserting when it holds a NUL) and an integer
// only as unsigned; the XML it writes for the node alone keeps both, with only < > & escaped.
std::string WrittenValue(plist_t node, std::string_view tag) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml) throw Unreadable{};
    // Copied and released before the checks below, whose throws would leave libplist's buffer
    // unfreed.
    const std::string text(xml, length);
    plist_to_xml_free(xml);
    constexpr std::string_view kRoot = "<plist version=\"1.0\">\n";
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    size_t at = text.find(kRoot);
    if (at == std::string::npos) throw Unreadable{};
    at += kRoot.size();
    // An empty value is written as one self-closing tag, for a key six characters long: three of
    // the name and three around it.
    if (text.compare(at, tag.size() + 3, "<" + std::string(tag) + "/>") == 0) return "";
    if (text.compare(at, open.size(), open) != 0) throw Unreadable{};
    at += open.size();
    const size_t end = text.rfind(close);
    if (end == std::string::npos || end < at) throw Unreadable{};
    std::string value;
    // Unescapes in one pass, so a restored & is not read again: "&amp;lt;" becomes "&lt;" and not
    // "<". No entity can straddle the end, since the closing tag begins with a bare <.
    while (at < end) {
        if (text.compare(at, 4, "&lt;") == 0) {
            value += '<';
            at += 4;
        } else if (text.compare(at, 4, "&gt;") == 0) {
            value += '>';
            at += 4;
        } else if (text.compare(at, 5, "&amp;") == 0) {
            value += '&';
            at += 5;
        } else {
            value += text[at++];
        }
    }
    return value;
}

std::string Text(std::string text, const Conversion& conversion) {
    // Marks turn back into NULs before the check: the mark is a byte that no UTF-8 text holds and
    // would fail there, while a NUL is well-formed.
    if (conversion.nul_mark) std::replace(text.begin(), text.end(), *conversion.nul_mark, '\0');
    if (!Hosting::IsWellFormedUtf8(text)) throw BadEncoding{};
    return text;
}

// The sign lives in how libplist stores the value, which only its writer tells.
nlohmann::json Integer(plist_t node) {
    const std::string digits = WrittenValue(node, "integer");
    const char* first = digits.data();
    const char* last = first + digits.size();
    // No single 64-bit type holds both ends of the range: -9223372036854775808 needs the signed
    // one, 18446744073709551615 the unsigned one. The sign picks the parser.
    if (!digits.empty() && digits[0] == '-') {
        int64_t value = 0;
        if (std::from_chars(first, last, value).ptr != last) throw Unreadable{};
        return value;
    }
    uint64_t value = 0;
    if (std::from_chars(first, last, value).ptr != last) throw Unreadable{};
    return value;
}

// Recurses once per level of nesting. What bounds the stack is that PreparePlistBytes has already
// refused deeper files, so a tree that skipped that check must not come here.
nlohmann::json ToJson(plist_t node, Conversion& conversion) {
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        nlohmann::json object = nlohmann::json::object();
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        // The iterator is the caller's to release with plain free, also when a text or a nested
        // value throws.
        const std::unique_ptr<void, decltype(&free)> iter_owner(iter, &free);
        while (true) {
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, nullptr, &value);
            if (!value) break;
            const std::string name = Text(WrittenValue(plist_dict_item_get_key(value), "key"), conversion);
            // A name met twice would keep its last value. Names come out sorted, not in the file's
            // order, as the default JSON object is a sorted map.
            object[name] = ToJson(value, conversion);
        }
        return object;
    }
    case PLIST_ARRAY: {
        nlohmann::json array = nlohmann::json::array();
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
            array.push_back(ToJson(plist_array_get_item(node, i), conversion));
        }
        return array;
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* value = plist_get_string_ptr(node, &length);
        return Text(value ? std::string(value, length) : std::string(), conversion);
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    case PLIST_UINT:
        return Integer(node);
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        // dump() would write such a number as null without complaint, so it has to be caught here.
        if (std::isfinite(value)) return value;
        conversion.unconvertible = true;
        return nullptr;
    }
    default:
        // The null only fills the place so that the walk can go on; the flag later discards the
        // whole result.
        conversion.unconvertible = true;
        return nullptr;
    }
}

// The real tool's reasons, after the file's path.
constexpr const char* kNotPlist = "Property List error: the data is not a property list";
constexpr const char* kBadEncoding = "Property List error: Unable to convert string to correct encoding";
constexpr const char* kNotJson = "invalid object in plist for destination format";

std::string Reason(PlistBytesCheck check) {
    switch (check) {
    case PlistBytesCheck::BadEncoding:
        return kBadEncoding;
    case PlistBytesCheck::TooDeep:
        return "Property List error: nested deeper than " + std::to_string(kMaximumPlistDepth) + " levels";
    case PlistBytesCheck::TooLarge:
        return "Property List error: shared objects expand past the size of the file";
    default:
        return kNotPlist;
    }
}

MacToolResult Failure(const std::string& path, const std::string& reason) { return {1, "", path + ": " + reason}; }

}  // namespace

MacToolResult PlistToJsonStandIn(const std::vector<std::string>& arguments) {
    if (arguments.size() != 5 || arguments[0] != "-convert" || arguments[1] != "json" ||
        arguments[2] != "-o" || arguments[3] != "-") {
        return {1, "", "unrecognized arguments"};
    }
    const std::string& path = arguments[4];
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    if (!file || !(bytes << file.rdbuf())) {
        return Failure(path, "file does not exist or is not readable or is not a regular file");
    }
    std::string data = bytes.str();
    // libplist takes a 32-bit length, to which the cast below would cut a larger size.
    if (data.empty() || data.size() > UINT32_MAX) return Failure(path, kNotPlist);
    // May change data in place, so this same buffer must be the one parsed, and the mark must
    // reach the Conversion.
    const PreparedPlist prepared = PreparePlistBytes(data);
    if (prepared.check != PlistBytesCheck::Readable) return Failure(path, Reason(prepared.check));
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    PlistPtr owner(root);
    if (!root) return Failure(path, kNotPlist);
    Conversion conversion{prepared.nul_mark};
    try {
        const nlohmann::json json = ToJson(root, conversion);
        if (conversion.unconvertible) return Failure(path, kNotJson);
        return {0, json.dump(), ""};
    } catch (const Unreadable&) {
        return Failure(path, kNotPlist);
    } catch (const BadEncoding&) {
        return Failure(path, kBadEncoding);
    } catch (const nlohmann::json::exception&) {
        return Failure(path, kNotJson);
    }
}

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform
