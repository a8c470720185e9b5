/*
 * Runs the converter over a table of small property lists and compares exit code, output and error
 * text with the expected answer. XML cases are wrapped by Xml; binary ones are assembled by hand,
 * where the object helpers encode single objects and Binary lays them out with an offset table and
 * trailer. Objects refer to each other by their position in the list given to Binary, so inserting
 * one shifts the numbers after it. Each case is written to the same path and read back through the
 * real file reading code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "install/platform/bundle_tools.h"
#include "install/test_bundles.h"

namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform {
namespace {

using namespace std::string_literals;

std::string Xml(const std::string& body) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist>" + body + "</plist>"; }

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Objects of the binary form, with two-byte references; a count stays below 15.
std::string BigEndian(uint64_t value, int bytes) {
    std::string out;
    // Highest byte first, the cast keeping the low eight bits of each shift: 513 in two bytes
    // gives 02 01.
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
    return out;
}
// The low four bits of the marker carry the length, so the five characters of "ab\0cd" give 0x55.
std::string Ascii(const std::string& text) { return static_cast<char>(0x50 | text.size()) + text; }
// The count is in 16-bit units, not bytes: three units give 0x63 followed by six bytes.
std::string Utf16(const std::u16string& text) {
    std::string out(1, static_cast<char>(0x60 | text.size()));
    for (const char16_t unit : text) out += BigEndian(unit, 2);
    return out;
}
std::string Refs(char marker, const std::vector<int>& refs) {
    std::string out(1, marker);
    for (const int ref : refs) out += BigEndian(ref, 2);
    return out;
}
std::string Array(const std::vector<int>& refs) { return Refs(static_cast<char>(0xA0 | refs.size()), refs); }
// All keys come first, then all values, and the count is of pairs: {1, 2} gives 0xD1, then key
// reference 1 and value reference 2.
std::string Dict(const std::vector<int>& keys_then_values) {
    return Refs(static_cast<char>(0xD0 | keys_then_values.size() / 2), keys_then_values);
}
// The cast keeps the two's complement bits, so -5 is stored as seven FF bytes and FB.
std::string Int64(int64_t value) { return "\x13"s + BigEndian(static_cast<uint64_t>(value), 8); }
const std::string kTrue = "\x09";

// The file: header, objects, an offset table of four-byte offsets, the trailer; object 0 the root.
std::string Binary(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::string table;
    for (const std::string& object : objects) {
        // Taken before the object is appended, so it is where the object starts; the first one is
        // at 8, right after the header.
        table += BigEndian(out.size(), 4);
        out += object;
    }
    const size_t table_at = out.size();
    // The trailer is 32 bytes: six zeros, the widths of an offset (4) and a reference (2), then
    // object count, root index and table position in eight bytes each. The two widths must match
    // what the table above and Refs write.
    return out + table + std::string(6, '\0') + "\x04\x02"s + BigEndian(objects.size(), 8) + BigEndian(0, 8) +
           BigEndian(table_at, 8);
}

// Array i holds array i + 1 (twice when shared); the last one is empty.
std::vector<std::string> ArrayChain(int length, bool shared, int first = 0) {
    std::vector<std::string> objects;
    // References are absolute, so first must be the index at which the chain will sit in the file.
    // A length of 3 from 0 gives {1}, {2} and an empty array: three levels.
    for (int i = first; i < first + length - 1; ++i) {
        objects.push_back(shared ? Array({i + 1, i + 1}) : Array({i + 1}));
    }
    objects.push_back(Array({}));
    return objects;
}

// The file a fuzzing run met: an XML property list with a NUL in a string, a key that is not
// UTF-8 and a date.
const std::string kFuzzedPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=.0X><dict><key>\xb8"
    "FBundleIde#tifier</key><string>co\0\"x</string><key>N</key><integer>3</integer><key>D</key>"
    "<date>2021-01-01T00:15:00Z</date></dict></plist>"s;

TEST(PlistToJsonStandIn, AnswersAsTheSystemConverter) {
    const std::string kEncoding = "Property List error: Unable to convert string to correct encoding";
    const std::string kNotJson = "invalid object in plist for destination format";
    const std::string kNotPlist = "Property List error: the data is not a property list";
    // Spells out the limit, so it has to change together with kMaximumPlistDepth.
    const std::string kTooDeep = "Property List error: nested deeper than 512 levels";
    const std::string kTooLarge = "Property List error: shared objects expand past the size of the file";
    struct Case {
        const char* name;
        std::string file;
        int exit_code;
        std::string answer;  // the JSON written, or the message after the path
    };
    // The root names the second chain (objects 301 to 600) before the first (1 to 300). Met
    // directly, object 301 ends at level 301, within the limit; met again through the first chain,
    // it ends at level 601. A depth check that skips objects already visited would miss this. The
    // tree expands to 901 nodes from over 4000 bytes, so depth and not size is what refuses it.
    const std::vector<int> chain_heads = {301, 1};
    std::vector<std::string> shared_deep = {Array(chain_heads)};
    for (const std::string& object : ArrayChain(300, false, 1)) shared_deep.push_back(object);
    // Must come before the second chain is appended, while the last element is still object 300.
    shared_deep.back() = Array({301});  // the end of the first chain goes on into the second
    for (const std::string& object : ArrayChain(300, false, 301)) shared_deep.push_back(object);

    // Texts holding a NUL need the s suffix, as a plain literal would end at the NUL. The row with
    // a comment reaches 1 + 512 = 513 levels, and the closing tag inside the comment must not
    // count as one. The 40 shared arrays would expand to 2^40 - 1 nodes. The cut trailer comes
    // from a 45-byte file shortened to 40.
    const Case cases[] = {
        {"NUL in a string", Xml("<dict><key>k</key><string>co\0\"x</string></dict>"s), 0, R"({"k":"co\u0000\"x"})"},
        {"NUL in a key", Xml("<dict><key>a\0b</key><true/></dict>"s), 0, R"({"a\u0000b":true})"},
        {"NUL before an entity", Xml("<dict><key>k</key><string>a\0b&amp;c</string></dict>"s), 0,
         R"({"k":"a\u0000b&c"})"},
        {"NUL in a CDATA section", Xml("<array><string><![CDATA[p\0q]]></string></array>"s), 0, R"(["p\u0000q"])"},
        {"empty key", Xml("<dict><key></key><true/></dict>"), 0, R"({"":true})"},
        {"escaped key", Xml("<dict><key>&lt;&amp;&gt;</key><true/></dict>"), 0, R"({"<&>":true})"},
        {"fuzzed file", kFuzzedPlist, 1, kEncoding},
        {"string not UTF-8", Xml("<array><string>\xff</string></array>"), 1, kEncoding},
        {"key not UTF-8", Xml("<dict><key>\xb8k</key><true/></dict>"), 1, kEncoding},
        {"surrogate in UTF-8", Xml("<array><string>\xed\xa0\x80</string></array>"), 1, kEncoding},
        {"overlong UTF-8", Xml("<array><string>\xc0\xaf</string></array>"), 1, kEncoding},
        {"bad text after a date",
         Xml("<dict><key>d</key><date>2021-01-01T00:00:00Z</date><key>s</key><string>\xff</string></dict>"), 1,
         kEncoding},
        {"date", Xml("<dict><key>d</key><date>2021-01-01T00:00:00Z</date></dict>"), 1, kNotJson},
        {"data", Xml("<dict><key>d</key><data>AAE=</data></dict>"), 1, kNotJson},
        {"undefined real", Xml("<array><real>nan</real></array>"), 1, kNotJson},
        {"infinite real", Xml("<array><real>-infinity</real></array>"), 1, kNotJson},
        {"real", Xml("<array><real>1.5</real></array>"), 0, "[1.5]"},
        {"negative integer", Xml("<array><integer>-5</integer></array>"), 0, "[-5]"},
        {"smallest integer", Xml("<array><integer>-9223372036854775808</integer></array>"), 0,
         "[-9223372036854775808]"},
        {"largest integer", Xml("<array><integer>18446744073709551615</integer></array>"), 0,
         "[18446744073709551615]"},
        {"512 levels", Xml(Repeat("<array>", 512) + Repeat("</array>", 512)), 0, Repeat("[", 512) + Repeat("]", 512)},
        {"513 levels", Xml(Repeat("<array>", 513) + Repeat("</array>", 513)), 1, kTooDeep},
        {"levels behind a comment", Xml("<array><!-- 1 > 0 </array> -->" + Repeat("<dict><key>k</key>", 512) + "<true/>" +
                                        Repeat("</dict>", 512) + "</array>"),
         1, kTooDeep},
        {"not a property list", "not a property list", 1, kNotPlist},
        {"binary ASCII string with NUL", Binary({Dict({1, 2}), Ascii("k"), Ascii("ab\0cd"s)}), 0,
         R"({"k":"ab\u0000cd"})"},
        {"binary UTF-16 key with NUL", Binary({Dict({1, 2}), Utf16(u"\u00e9\0z"s), kTrue}), 0,
         "{\"\u00e9\\u0000z\":true}"},
        {"binary negative integer", Binary({Array({1}), Int64(-5)}), 0, "[-5]"},
        {"binary shared string", Binary({Array({1, 1}), Ascii("x")}), 0, R"(["x","x"])"},
        {"binary 512 levels", Binary(ArrayChain(512, false)), 0, Repeat("[", 512) + Repeat("]", 512)},
        {"binary 513 levels", Binary(ArrayChain(513, false)), 1, kTooDeep},
        {"binary shared array nested deeper again", Binary(shared_deep), 1, kTooDeep},
        {"binary shared arrays", Binary(ArrayChain(40, true)), 1, kTooLarge},
        {"binary keyed-archive id", Binary({Array({1}), "\x80\x01"}), 1, kNotJson},
        {"binary cycle", Binary({Array({1}), Array({0})}), 1, kNotPlist},
        {"binary trailer past the end", Binary({kTrue}).substr(0, 40), 1, kNotPlist},
    };
    Testing::TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir / "Info.plist";
        Testing::WriteFile(path, c.file);
        const MacToolResult result = PlistToJsonStandIn({"-convert", "json", "-o", "-", path});
        // Expectations do not stop the loop, so one run shows each failing case by name.
        EXPECT_EQ(result.ExitCode, c.exit_code) << c.name;
        if (c.exit_code == 0) {
            EXPECT_EQ(result.Output, c.answer) << c.name;
            EXPECT_EQ(result.Errors, "") << c.name;
        } else {
            // A refused file must leave no partial JSON behind.
            EXPECT_EQ(result.Output, "") << c.name;
            EXPECT_EQ(result.Errors, path + ": " + c.answer) << c.name;
        }
    }
}

}  // namespace
}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform
