#include "wire/wire_records.hpp"

#include <gtest/gtest.h>

namespace applefm {
namespace {

using nlohmann::json;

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
  EXPECT_EQ(json::parse(written.dump()), input);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"instructions", "messages", "tools", "schema", "temperature",
                                            "maximumResponseTokens", "topK", "seed", "stream"}));
  const std::string node = toJson(request.tools[0].schema.properties->at(1).schema).dump();
  EXPECT_EQ(node, R"({"kind":"array","items":{"kind":"string","choices":["x","y"]},"minItems":1,"maxItems":3})");
}

TEST(WireRecords, CommandRequestMayBeAbsentOrNull) {
  EXPECT_FALSE(decodeCommand(R"({"command":"probe","id":"1"})").request);
  EXPECT_FALSE(decodeCommand(R"({"command":"probe","id":"1","request":null})").request);
  const Command command = decodeCommand(R"({"command":"x","id":"","request":{"messages":[],"tools":[]}})");
  EXPECT_EQ(command.command, "x");
  ASSERT_TRUE(command.request);
  EXPECT_EQ(toJson(command).dump(), R"({"command":"x","id":"","request":{"messages":[],"tools":[]}})");
}

TEST(WireRecords, UnknownKeysAreIgnoredAtEveryLevel) {
  const Command command = decodeCommand(
      R"({"extra":1,"command":"generate","id":"1","request":{"zz":[],"messages":[{"role":"user","content":"","calls":[],"results":[],"q":1}],
          "tools":[],"schema":{"kind":"string","nope":true,"minimum":"not applicable"}}})");
  ASSERT_TRUE(command.request);
  EXPECT_EQ(command.request->messages.size(), 1u);
}

TEST(WireRecords, IntegerFieldsAcceptIntegralNumbersOnly) {
  const auto request = [](const std::string& extra) {
    return readRecord<GenerationRequest>(json::parse(R"({"messages":[],"tools":[])" + extra + "}"));
  };
  EXPECT_EQ(request(R"(,"topK":3)").topK, 3);
  EXPECT_EQ(request(R"(,"seed":18446744073709551615)").seed, 18446744073709551615ull);
  EXPECT_EQ(request(R"(,"temperature":1)").temperature, 1.0);
  EXPECT_FALSE(request(R"(,"topP":null)").topP);
}

struct Rejected {
  const char* name;
  const char* line;
};

class WireRecordRejection : public ::testing::TestWithParam<Rejected> {};

TEST_P(WireRecordRejection, FailsTheWholeCommand) {
  EXPECT_ANY_THROW(decodeCommand(GetParam().line));
}

#define REQ(body) R"({"command":"generate","id":"1","request":)" body "}"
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
  Event bare{"text", "x", 4};
  EXPECT_EQ(toJson(bare).dump(), R"({"type":"text","id":"x","sequence":4})");
  Event full{"batch", "x", 2, "c", "s", "k", std::vector<WireCall>{{"c1", "t", "{}"}}};
  EXPECT_EQ(toJson(full).dump(),
            R"({"type":"batch","id":"x","sequence":2,"content":"c","status":"s","code":"k","calls":[{"id":"c1","name":"t","arguments":"{}"}]})");
}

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
  EXPECT_NE((WireCall{"a", "b", "c"}), (WireCall{"a", "b", "d"}));
}

}  // namespace
}  // namespace applefm
