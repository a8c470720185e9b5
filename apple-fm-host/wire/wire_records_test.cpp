/*
 * Checks the record reader and writer from four sides: round trips, exact output text, rejected
 * input and the nesting limit. Two parameterized suites carry most of the rejection cases: one
 * feeds whole command lines to decodeCommand, the other takes a valid base object per record and
 * damages one key at a time. Expected strings compare key order as well as values, so reordering a
 * record's table breaks them. The helpers near the end build scrambled and deeply nested input and
 * turn the way a decode ends into a short string.
 */
#include "wire/wire_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "framing/host_failure.hpp"
#include "platform/json_depth.hpp"

namespace applefm {
namespace {

using nlohmann::json;

// Keys of the request stand in table order and "topP" is left out on purpose, so the round trip
// also covers an absent optional key. Property "b" nests a schema through "items".
const char* kFullRequest = R"({
  "instructions": "be brief",
  "messages": [
    {"role": "user", "content": "hi", "calls": [], "results": []},
    {"role": "assistant", "content": "", "calls": [{"id": "c1", "name": "t", "arguments": "{\"a\":1}"}], "results": []},
    {"role": "user", "content": "", "calls": [], "results": [{"id": "c1", "name": "t", "text": "out"}]}
  ],
  "tools": [{"name": "t", "description": "d", "schema": {"kind": "object", "properties": [
    {"name": "a", "required": true, "schema": {"kind": "integer", "minimum": "0", "maximum": "9"}},
    {"name": "b", "required": false, "schema": {"kind": "array", "items": {"kind": "string", "choices": ["x", "y"]},
     "minItems": 1, "maxItems": 3}}]}}],
  "schema": {"kind": "boolean", "description": "yes or no"},
  "temperature": 0.5, "maximumResponseTokens": 100, "topK": 3, "seed": 7, "stream": false
})";

TEST(WireRecords, RequestRoundTripKeepsEveryFieldInKeyOrder) {
  const json input = json::parse(kFullRequest);
  const GenerationRequest request = readRecord<GenerationRequest>(input);
  const nlohmann::ordered_json written = toJson(request);
  // Parsing the output back into plain json sorts the keys, so this compares content only. Key
  // order is checked separately below, on the ordered value.
  EXPECT_EQ(json::parse(written.dump()), input);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  // "topP" is missing here because the input has none, and an empty optional writes no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"instructions", "messages", "tools", "schema", "temperature",
                                            "maximumResponseTokens", "topK", "seed", "stream"}));
  // Index 1 is property "b". Its inner node comes back through the shared pointer, and its unset
  // description, minimum and maximum leave no trace in the text.
  const std::string node = toJson(request.tools[0].schema.properties->at(1).schema).dump();
  EXPECT_EQ(node, R"({"kind":"array","items":{"kind":"string","choices":["x","y"]},"minItems":1,"maxItems":3})");
}

TEST(WireRecords, CommandRequestMayBeAbsentOrNull) {
  EXPECT_FALSE(decodeCommand(R"({"command":"probe","id":"1"})").request);
  EXPECT_FALSE(decodeCommand(R"({"command":"probe","id":"1","request":null})").request);
  // A request with empty arrays is still a request: it must stay set and be written back with both
  // [] in place. The empty id shows that a required string needs to be present, not filled.
  const Command command = decodeCommand(R"({"command":"x","id":"","request":{"messages":[],"tools":[]}})");
  EXPECT_EQ(command.command, "x");
  ASSERT_TRUE(command.request);
  EXPECT_EQ(toJson(command).dump(), R"({"command":"x","id":"","request":{"messages":[],"tools":[]}})");
}

// Extra keys sit in the command, the request, a message and a schema node. "minimum" is a known
// key, but it is read as a plain string, so text that is no number passes at this stage.
TEST(WireRecords, UnknownKeysAreIgnoredAtEveryLevel) {
  const Command command = decodeCommand(
      R"({"extra":1,"command":"generate","id":"1","request":{"zz":[],"messages":[{"role":"user","content":"","calls":[],"results":[],"q":1}],
          "tools":[],"schema":{"kind":"string","nope":true,"minimum":"not applicable"}}})");
  ASSERT_TRUE(command.request);
  EXPECT_EQ(command.request->messages.size(), 1u);
}

TEST(WireRecords, IntegerFieldsAcceptIntegralNumbersOnly) {
  // The extra text is pasted in before the closing brace, so it has to bring its own leading
  // comma.
  const auto request = [](const std::string& extra) {
    return readRecord<GenerationRequest>(json::parse(R"({"messages":[],"tools":[])" + extra + "}"));
  };
  EXPECT_EQ(request(R"(,"topK":3)").topK, 3);
  // The largest 64-bit unsigned value, 2^64 - 1. It must arrive exactly, which a detour through
  // double would not allow.
  EXPECT_EQ(request(R"(,"seed":18446744073709551615)").seed, 18446744073709551615ull);
  // Floating-point fields take integers as well; the restriction in the test name applies to the
  // integer fields.
  EXPECT_EQ(request(R"(,"temperature":1)").temperature, 1.0);
  EXPECT_FALSE(request(R"(,"topP":null)").topP);
}

// The name becomes part of the test name, so it must be unique within the table and use only
// letters, digits and underscores.
struct Rejected {
  const char* name;
  const char* line;
};

class WireRecordRejection : public ::testing::TestWithParam<Rejected> {};

TEST_P(WireRecordRejection, FailsTheWholeCommand) {
  // Accepts any exception because the kinds differ: "{" fails in the JSON parser, while a missing
  // id fails in the record reader.
  EXPECT_ANY_THROW(decodeCommand(GetParam().line));
}

// Wraps a request body in a valid command by joining adjacent string literals, so the argument
// must itself be a literal. With the envelope known to be good, the request is the only thing that
// can fail.
#define REQ(body) R"({"command":"generate","id":"1","request":)" body "}"
// Most rows break a single rule of the reader. For instance, 9223372036854775808 for minItems is
// one above the signed 64-bit maximum, so it parses as unsigned and then fails the range check,
// while -1 for seed parses as signed and fails the unsigned check.
INSTANTIATE_TEST_SUITE_P(
    Table, WireRecordRejection,
    ::testing::Values(
        Rejected{"not_json", "{"}, Rejected{"empty_line", ""}, Rejected{"array", "[]"},
        Rejected{"missing_id", R"({"command":"probe"})"}, Rejected{"null_id", R"({"command":"probe","id":null})"},
        Rejected{"numeric_command", R"({"command":1,"id":"1"})"},
        Rejected{"request_not_object", R"({"command":"generate","id":"1","request":[]})"},
        Rejected{"missing_messages", REQ(R"({"tools":[]})")}, Rejected{"missing_tools", REQ(R"({"messages":[]})")},
        Rejected{"message_without_results", REQ(R"({"messages":[{"role":"user","content":"","calls":[]}],"tools":[]})")},
        Rejected{"message_content_null",
                 REQ(R"({"messages":[{"role":"user","content":null,"calls":[],"results":[]}],"tools":[]})")},
        Rejected{"call_arguments_object",
                 REQ(R"({"messages":[{"role":"assistant","content":"","calls":[{"id":"c","name":"t","arguments":{}}],"results":[]}],"tools":[]})")},
        Rejected{"result_without_text",
                 REQ(R"({"messages":[{"role":"user","content":"","calls":[],"results":[{"id":"c","name":"t"}]}],"tools":[]})")},
        Rejected{"tool_without_schema", REQ(R"({"messages":[],"tools":[{"name":"t"}]})")},
        Rejected{"negative_seed", REQ(R"({"messages":[],"tools":[],"seed":-1})")},
        Rejected{"fractional_topk", REQ(R"({"messages":[],"tools":[],"topK":2.5})")},
        Rejected{"string_temperature", REQ(R"({"messages":[],"tools":[],"temperature":"0.5"})")},
        Rejected{"numeric_stream", REQ(R"({"messages":[],"tools":[],"stream":0})")},
        Rejected{"numeric_minimum", REQ(R"({"messages":[],"tools":[],"schema":{"kind":"integer","minimum":0}})")},
        Rejected{"kind_missing", REQ(R"({"messages":[],"tools":[],"schema":{"description":"x"}})")},
        Rejected{"property_without_required",
                 REQ(R"({"messages":[],"tools":[],"schema":{"kind":"object","properties":[{"name":"a","schema":{"kind":"string"}}]}})")},
        Rejected{"choices_of_numbers", REQ(R"({"messages":[],"tools":[],"schema":{"kind":"string","choices":[1]}})")},
        Rejected{"items_not_object", REQ(R"({"messages":[],"tools":[],"schema":{"kind":"array","items":"string"}})")},
        Rejected{"min_items_too_large",
                 REQ(R"({"messages":[],"tools":[],"schema":{"kind":"array","minItems":9223372036854775808}})")}),
    [](const auto& info) { return std::string(info.param.name); });
#undef REQ

TEST(WireRecords, EventWritesOnlySetFieldsInOrder) {
  // Aggregate initialization follows member order: type, id, sequence. The four optional members
  // stay empty and must not show up, not even as null.
  Event bare{"text", "x", 4};
  EXPECT_EQ(toJson(bare).dump(), R"({"type":"text","id":"x","sequence":4})");
  Event full{"batch", "x", 2, "c", "s", "k", std::vector<WireCall>{{"c1", "t", "{}"}}};
  EXPECT_EQ(toJson(full).dump(),
            R"({"type":"batch","id":"x","sequence":2,"content":"c","status":"s","code":"k","calls":[{"id":"c1","name":"t","arguments":"{}"}]})");
}

// Sets only the members without a meaningful default; the rest of the expected text comes from the
// defaults in the struct, so changing one of those means changing this string. The empty osVersion
// must still be written because the field is not optional.
TEST(WireRecords, HelloCarriesAllEightKeys) {
  Hello hello;
  hello.osVersion = "";
  hello.availability = "available";
  hello.contextSize = 4096;
  EXPECT_EQ(toJson(hello).dump(),
            R"({"type":"hello","protocol":"quillmoor.apple-fm","major":1,"supportsSamplingControls":true,"helperVersion":"1.0.0-dev","osVersion":"","availability":"available","contextSize":4096})");
}

TEST(WireRecords, WireCallEqualityComparesAllFields) {
  EXPECT_EQ((WireCall{"a", "b", "c"}), (WireCall{"a", "b", "c"}));
  // The pair differs in arguments alone, so equality cannot stop at id and name.
  EXPECT_NE((WireCall{"a", "b", "c"}), (WireCall{"a", "b", "d"}));
}

// What a record reads to, written back; nothing when it fails to read.
using Reader = std::function<std::optional<nlohmann::ordered_json>(const json&)>;
// Hides the record type behind one function signature, so that readers for different records fit
// in a single map. Only WireDecodeError turns into an empty result; any other exception escapes
// and fails the test.
template <class Record>
Reader readerOf() {
  return [](const json& value) -> std::optional<nlohmann::ordered_json> {
    try {
      return toJson(readRecord<Record>(value));
    } catch (const WireDecodeError&) {
      return std::nullopt;
    }
  };
}

// The required flag repeats by hand what the field's C++ type implies, so making a member
// optional, or no longer optional, must be matched here. wrongKind is a value the key's reader has
// to refuse.
struct KeyRow {
  const char* record;
  const char* key;
  bool required;
  json wrongKind;
};

// Each base object holds all the keys of its record, optional ones included, because the test
// removes or replaces one key and needs it there to begin with. The map is built on the first call
// and lives until the program ends, so references into it stay valid.
const std::map<std::string, std::pair<Reader, json>>& records() {
  static const std::map<std::string, std::pair<Reader, json>> all = {
      {"Command", {readerOf<Command>(), json::parse(R"({"command":"probe","id":"1","request":{"messages":[],"tools":[]}})")}},
      {"GenerationRequest",
       {readerOf<GenerationRequest>(),
        json::parse(R"({"instructions":"i","messages":[],"tools":[],"schema":{"kind":"string"},"temperature":0.5,
                        "maximumResponseTokens":5,"topP":0.5,"topK":3,"seed":1,"stream":true})")}},
      {"WireMessage", {readerOf<WireMessage>(), json::parse(R"({"role":"user","content":"c","calls":[],"results":[]})")}},
      {"WireCall", {readerOf<WireCall>(), json::parse(R"({"id":"c","name":"t","arguments":"{}"})")}},
      {"WireResult", {readerOf<WireResult>(), json::parse(R"({"id":"c","name":"t","text":"x"})")}},
      {"WireTool", {readerOf<WireTool>(), json::parse(R"({"name":"t","description":"d","schema":{"kind":"string"}})")}},
      {"SchemaNode",
       {readerOf<SchemaNode>(),
        json::parse(R"({"kind":"array","description":"d","properties":[],"items":{"kind":"string"},"choices":["a"],
                        "minimum":"0","maximum":"1","minItems":0,"maxItems":1})")}},
      {"SchemaProperty", {readerOf<SchemaProperty>(), json::parse(R"({"name":"a","required":true,"schema":{"kind":"string"}})")}},
  };
  return all;
}

class RecordKey : public ::testing::TestWithParam<KeyRow> {};

// Derives three variants from the base object, each differing in one key, so a failed read can be
// blamed on that key. The two assertions first prove that the base reads and that the key is
// really written; without them a misspelled optional key would look like one correctly left out.
TEST_P(RecordKey, AbsentNullAndWrongKind) {
  const auto& [read, base] = records().at(GetParam().record);
  const std::string key = GetParam().key;
  ASSERT_TRUE(read(base)) << "base record reads";
  ASSERT_TRUE(read(base)->contains(key)) << "base record writes the key back";

  json absent = base;
  absent.erase(key);
  json null = base;
  null[key] = nullptr;
  json wrong = base;
  wrong[key] = GetParam().wrongKind;

  // Holds for optional keys too: being optional excuses a missing value or null, not a value of
  // another type.
  EXPECT_FALSE(read(wrong)) << "wrong kind " << GetParam().wrongKind;
  if (GetParam().required) {
    EXPECT_FALSE(read(absent)) << "absent";
    EXPECT_FALSE(read(null)) << "null";
  } else {
    // Absent and null alike leave the field empty, and an empty field is not written.
    ASSERT_TRUE(read(absent));
    ASSERT_TRUE(read(null));
    EXPECT_FALSE(read(absent)->contains(key));
    EXPECT_EQ(*read(null), *read(absent));
  }
}

// One row for each key of the eight readable records. A new key needs a row here and an entry in
// the base object. Wrong values are chosen close to valid ones where possible: 1.5 for an integer,
// "0.5" for a number, 0 for a boolean. Record and key joined by an underscore form the test name,
// as in Command_request, which keeps shared keys such as "id" apart.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordKey,
    ::testing::Values(
        KeyRow{"Command", "command", true, 1}, KeyRow{"Command", "id", true, json::array()},
        KeyRow{"Command", "request", false, "x"},
        KeyRow{"GenerationRequest", "instructions", false, 1}, KeyRow{"GenerationRequest", "messages", true, json::object()},
        KeyRow{"GenerationRequest", "tools", true, "x"}, KeyRow{"GenerationRequest", "schema", false, "string"},
        KeyRow{"GenerationRequest", "temperature", false, "0.5"},
        KeyRow{"GenerationRequest", "maximumResponseTokens", false, 1.5}, KeyRow{"GenerationRequest", "topP", false, true},
        KeyRow{"GenerationRequest", "topK", false, "3"}, KeyRow{"GenerationRequest", "seed", false, -1},
        KeyRow{"GenerationRequest", "stream", false, 0},
        KeyRow{"WireMessage", "role", true, 1}, KeyRow{"WireMessage", "content", true, false},
        KeyRow{"WireMessage", "calls", true, json::object()}, KeyRow{"WireMessage", "results", true, "x"},
        KeyRow{"WireCall", "id", true, 1}, KeyRow{"WireCall", "name", true, json::array()},
        KeyRow{"WireCall", "arguments", true, json::object()},
        KeyRow{"WireResult", "id", true, 1}, KeyRow{"WireResult", "name", true, true}, KeyRow{"WireResult", "text", true, 2},
        KeyRow{"WireTool", "name", true, 1}, KeyRow{"WireTool", "description", false, 1},
        KeyRow{"WireTool", "schema", true, "string"},
        KeyRow{"SchemaNode", "kind", true, 1}, KeyRow{"SchemaNode", "description", false, 1},
        KeyRow{"SchemaNode", "properties", false, json::object()}, KeyRow{"SchemaNode", "items", false, json::array()},
        KeyRow{"SchemaNode", "choices", false, "a"}, KeyRow{"SchemaNode", "minimum", false, 0},
        KeyRow{"SchemaNode", "maximum", false, 1}, KeyRow{"SchemaNode", "minItems", false, "0"},
        KeyRow{"SchemaNode", "maxItems", false, 1.5},
        KeyRow{"SchemaProperty", "name", true, 1}, KeyRow{"SchemaProperty", "required", true, "true"},
        KeyRow{"SchemaProperty", "schema", true, 1}),
    [](const auto& info) { return std::string(info.param.record) + "_" + info.param.key; });

// The same JSON with the keys of every object in reverse order.
nlohmann::ordered_json reversedKeys(const nlohmann::ordered_json& value) {
  // Arrays keep their element order, since that order is data; only the objects inside them are
  // reversed.
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(reversedKeys(element));
    return out;
  }
  if (!value.is_object()) return value;
  // Collected first and then inserted from the back, because ordered_json remembers insertion
  // order: {"a":1,"b":2} becomes {"b":2,"a":1}.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> items;
  for (const auto& item : value.items()) items.emplace_back(item.key(), reversedKeys(item.value()));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto it = items.rbegin(); it != items.rend(); ++it) out[it->first] = it->second;
  return out;
}

// Feeds the command with its keys reversed and expects the golden text back byte for byte, so the
// output order must come from the tables and not from the input.
TEST(WireRecords, WriterKeyOrderGolden) {
  const std::string golden =
      R"({"command":"generate","id":"g","request":{"instructions":"i","messages":[{"role":"assistant","content":"c",)"
      R"("calls":[{"id":"c1","name":"t","arguments":"{}"}],"results":[{"id":"c0","name":"t","text":"o"}]}],)"
      R"("tools":[{"name":"t","description":"d","schema":{"kind":"object","description":"o","properties":[)"
      R"({"name":"p","required":false,"schema":{"kind":"array","items":{"kind":"number","minimum":"0","maximum":"1"},)"
      R"("minItems":1,"maxItems":2}}]}}],"schema":{"kind":"string","choices":["a","b"]},"temperature":0.5,)"
      R"("maximumResponseTokens":9,"topP":0.25,"topK":3,"seed":7,"stream":false}})";
  // Parsed as ordered_json because plain json would sort the keys before they could be reversed.
  const std::string scrambled = reversedKeys(nlohmann::ordered_json::parse(golden)).dump();
  // Guards the test itself: if nothing had been reordered, the comparison below would prove
  // little.
  ASSERT_NE(scrambled, golden);
  EXPECT_EQ(toJson(decodeCommand(scrambled)).dump(), golden);
}

// nested(3) gives [[[]]], three levels deep.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The extra text becomes the value of the unknown key "x". The record reader ignores it, but it
// still has to parse and still counts towards the depth.
std::string commandWith(const std::string& extra) { return R"({"command":"probe","id":"1","x":)" + extra + "}"; }

// Reduces the outcome to a word: "read", the failure's own code, or "decoder error". HostFailure
// is caught first so that its code is reported ahead of the general case.
std::string refusal(const std::string& line) {
  try {
    decodeCommand(line);
    return "read";
  } catch (const HostFailure& failure) {
    return failure.code;
  } catch (const std::exception&) {
    return "decoder error";
  }
}

TEST(WireRecords, NestingDepthIsCapped) {
  // The command object is one level; "x" adds the rest.
  EXPECT_EQ(refusal(commandWith(nested(fm::kMaximumJsonDepth - 1))), "read");
  // One level past the limit: the command object plus kMaximumJsonDepth arrays.
  EXPECT_EQ(refusal(commandWith(nested(fm::kMaximumJsonDepth))), "invalid_request");
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(refusal(commandWith("\"" + std::string(100000, '[') + "\\\"{\"")), "read");
  // Deep enough to overflow the stack if it were read record by record.
  std::string chain = R"({"kind":"string"})";
  // Builds 200000 array schemas, each the "items" of the one before, around a single string
  // schema. Every opening piece leaves one brace open, hence the same number of closing braces
  // after the chain. The text is otherwise a well-formed command, so only its depth can get it
  // refused.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += R"({"kind":"array","items":)";
  deep += chain + std::string(200000, '}');
  EXPECT_EQ(refusal(R"({"command":"generate","id":"1","request":{"messages":[],"tools":[],"schema":)" + deep + "}}"),
            "invalid_request");
  // Bad text of modest depth is still the decoder's error.
  EXPECT_EQ(refusal(commandWith(nested(3) + "]")), "decoder error");
}

}  // namespace
}  // namespace applefm
