/*
 * Writes conversations as JSON, builds their history and checks the transcript and prompt, or the
 * failure, that results. Small helpers assemble the messages, so each table row reads as a
 * conversation. One table lists accepted conversations with the kinds of entries they give, the
 * other lists refused ones with their code. Separate tests look into the entries for ids,
 * segments, tool definitions and call arguments.
 */
#include "generation/history.hpp"

#include <gtest/gtest.h>

#include "capture/capture_tool.hpp"
#include "framing/host_failure.hpp"

namespace applefm {
namespace {

using fm::Transcript;

// Messages are joined by commas in the caller; extra must be empty or begin with a comma, as it
// follows the tools field.
GenerationRequest request(const std::string& messages, const std::string& extra = "") {
  return readRecord<GenerationRequest>(
      nlohmann::json::parse(R"({"messages":[)" + messages + R"(],"tools":[])" + extra + "}"));
}

// The content is pasted in unescaped, so it must not contain quotes or backslashes.
std::string user(const std::string& content, const std::string& results = "") {
  return R"({"role":"user","content":")" + content + R"(","calls":[],"results":[)" + results + "]}";
}
std::string assistant(const std::string& content, const std::string& calls = "") {
  return R"({"role":"assistant","content":")" + content + R"(","calls":[)" + calls + R"(],"results":[]})";
}
// The arguments travel as a JSON string that itself holds JSON, hence the dump to quote and escape
// them. The id and name are pasted as they are.
std::string call(const std::string& id, const std::string& name = "t", const std::string& arguments = "{}") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","arguments":)" + nlohmann::json(arguments).dump() + "}";
}
std::string result(const std::string& id, const std::string& name = "t") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","text":"out"})";
}

// Entry kinds in order: I instructions, P prompt, R response, C tool calls, O tool output.
std::string shape(const Transcript& transcript) {
  // The letters follow the order of alternatives in the entry variant; reordering those would
  // change what each letter means.
  std::string kinds;
  for (const auto& entry : transcript.entries) kinds += "IPRCO"[entry.index()];
  return kinds;
}

// One accepted conversation. The name becomes the suffix of the test's name, so it must be unique
// and made of letters, digits and underscores.
struct Shape {
  const char* name;
  std::string messages;
  const char* entries;
  const char* prompt;
};

class HistoryShape : public ::testing::TestWithParam<Shape> {};

TEST_P(HistoryShape, BuildsEntriesAndPrompt) {
  const auto [transcript, prompt] = History::build(request(GetParam().messages), {});
  EXPECT_EQ(shape(transcript), GetParam().entries);
  EXPECT_EQ(prompt.text, GetParam().prompt);
}

// In the typical exchange, "a" is not last and gives P, the two calls share one C, and each result
// gives its own O. The prompt stays empty, as the last message holds results. A plain last user
// message adds no entry and shows up as the prompt instead.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryShape,
    ::testing::Values(
        Shape{"no_messages", "", "I", ""}, Shape{"single_user", user("hi"), "I", "hi"},
        Shape{"two_users", user("a") + "," + user("b"), "IP", "b"},
        Shape{"assistant_last", user("a") + "," + assistant("b"), "IPR", ""},
        Shape{"empty_assistant_is_a_response", user("a") + "," + assistant("") + "," + user("c"), "IPR", "c"},
        Shape{"typical_tool_exchange",
              user("a") + "," + assistant("", call("c1") + "," + call("c2")) + "," +
                  user("", result("c1") + "," + result("c2")),
              "IPCOO", ""},
        Shape{"calls_with_content_add_a_response", assistant("thinking", call("c1")) + "," + user("", result("c1")),
              "IRCO", ""},
        Shape{"result_turn_content_is_a_prompt_entry", assistant("", call("c1")) + "," + user("thanks", result("c1")),
              "ICOP", ""},
        Shape{"results_over_several_messages",
              assistant("", call("c1") + "," + call("c2")) + "," + user("", result("c2")) + "," +
                  user("", result("c1")) + "," + user("next"),
              "ICOO", "next"}),
    [](const auto& info) { return std::string(info.param.name); });

// One refused conversation with the code it must fail with.
struct Refusal {
  const char* name;
  std::string messages;
  const char* code;
};

class HistoryRefusal : public ::testing::TestWithParam<Refusal> {};

// Catches only the host's failure, so an error from the framework would escape and fail the test
// too.
TEST_P(HistoryRefusal, FailsWithItsCode) {
  try {
    History::build(request(GetParam().messages), {});
    // Reached only if the build succeeds, which must not pass unnoticed.
    FAIL() << "built";
  } catch (const HostFailure& failure) {
    EXPECT_EQ(failure.code, GetParam().code);
  }
}

// Most rows break a single rule. Where two are broken, the row fixes which one is reported: an
// unknown role while a call is open gives the unsupported code, not the pairing one. In the row
// answered twice, the second c1 fails because the first has already removed it from the open
// calls.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryRefusal,
    ::testing::Values(
        Refusal{"system_role", R"({"role":"system","content":"","calls":[],"results":[]})", "unsupported_feature"},
        Refusal{"role_case", R"({"role":"User","content":"","calls":[],"results":[]})", "unsupported_feature"},
        Refusal{"other_role_beats_pairing",
                assistant("", call("c1")) + R"(,{"role":"tool","content":"","calls":[],"results":[]})",
                "unsupported_feature"},
        Refusal{"open_calls_then_plain_message", assistant("", call("c1")) + "," + user("x"), "invalid_request"},
        Refusal{"user_makes_calls", R"({"role":"user","content":"","calls":[)" + call("c1") + R"(],"results":[]})",
                "invalid_request"},
        Refusal{"calls_and_results_together",
                R"({"role":"assistant","content":"","calls":[)" + call("c1") + "],\"results\":[" + result("c0") + "]}",
                "invalid_request"},
        Refusal{"assistant_sends_results",
                assistant("", call("c1")) + R"(,{"role":"assistant","content":"","calls":[],"results":[)" +
                    result("c1") + "]}",
                "invalid_request"},
        Refusal{"empty_call_id", assistant("", call("")) + "," + user("", result("")), "invalid_request"},
        Refusal{"call_id_twice_in_one_message", assistant("", call("c1") + "," + call("c1")), "invalid_request"},
        Refusal{"call_id_reused_after_answer",
                assistant("", call("c1")) + "," + user("", result("c1")) + "," + assistant("", call("c1")) + "," +
                    user("", result("c1")),
                "invalid_request"},
        Refusal{"result_for_unknown_call", user("", result("c9")), "invalid_request"},
        Refusal{"result_answered_twice",
                assistant("", call("c1") + "," + call("c2")) + "," + user("", result("c1") + "," + result("c1")),
                "invalid_request"},
        Refusal{"result_names_other_tool", assistant("", call("c1", "t")) + "," + user("", result("c1", "u")),
                "invalid_request"},
        Refusal{"calls_open_at_end", user("a") + "," + assistant("", call("c1")), "invalid_request"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(History, UnparsableArgumentsFailWithTheFrameworksError) {
  // The first text is broken JSON; the other two are well formed but hold numbers too large for a
  // double, and must fail the same way.
  for (const char* arguments : {"{nope", "[1e999]", R"({"n":-1e400})"}) {
    EXPECT_THROW(History::build(request(assistant("", call("c1", "t", arguments)) + "," + user("", result("c1"))), {}),
                 fm::DecodingError)
        << arguments;
  }
}

TEST(History, InstructionsSegmentAndToolDefinitions) {
  const auto without = History::build(request(""), {}).first;
  // Without the instructions field there is no segment at all, in contrast to the empty
  // instructions tested below.
  EXPECT_TRUE(std::get<Transcript::Instructions>(without.entries[0]).segments.empty());

  std::vector<std::shared_ptr<fm::Tool>> tools;
  // Deliberately not in alphabetical order, so the checks below show that definitions keep the
  // order of the tools passed in.
  for (const char* name : {"b", "a"}) {
    tools.push_back(std::make_shared<CaptureTool>(
        name, std::string("about ") + name,
        fm::GenerationSchema{fm::DynamicGenerationSchema::typed(fm::DynamicGenerationSchema::Kind::boolean), {}},
        std::make_shared<Operation>(), std::set<std::string>{"a", "b"}));
  }
  const auto with = History::build(request("", R"(,"instructions":"")"), tools).first;
  const auto& instructions = std::get<Transcript::Instructions>(with.entries[0]);
  // An assertion rather than an expectation, since the next line indexes the segment.
  ASSERT_EQ(instructions.segments.size(), 1u);
  EXPECT_EQ(instructions.segments[0].content, "");
  ASSERT_EQ(instructions.toolDefinitions.size(), 2u);
  EXPECT_EQ(instructions.toolDefinitions[0].name, "b");
  EXPECT_EQ(instructions.toolDefinitions[1].description, "about a");
  EXPECT_EQ(instructions.toolDefinitions[1].parameters.root.kind, fm::DynamicGenerationSchema::Kind::boolean);
}

TEST(History, EntriesCarryRequestIdsAndFreshUuids) {
  const auto transcript =
      History::build(request(assistant("", call("c1", "t", R"({"x":[1,2]})")) + "," + user("", result("c1"))), {})
          .first;
  // Stops here on a wrong shape, because the lookups below rely on each entry's position and kind.
  ASSERT_EQ(shape(transcript), "ICO");
  const auto& calls = std::get<Transcript::ToolCalls>(transcript.entries[1]);
  // The call and its output keep the request's id, which is what links them; the entry holding the
  // calls gets an id of its own.
  EXPECT_EQ(calls.calls[0].id, "c1");
  EXPECT_EQ(calls.calls[0].toolName, "t");
  EXPECT_EQ(calls.calls[0].arguments.jsonString(), R"({"x":[1,2]})");
  const auto& output = std::get<Transcript::ToolOutput>(transcript.entries[2]);
  EXPECT_EQ(output.id, "c1");
  EXPECT_EQ(output.segments.at(0).content, "out");
  // Collects three generated ids; a repeated one would collapse in the set and make its size less
  // than 3.
  std::set<std::string> ids{std::get<Transcript::Instructions>(transcript.entries[0]).id, calls.id,
                            output.segments[0].id};
  EXPECT_EQ(ids.size(), 3u);
  // The usual UUID text has 32 hex digits and 4 hyphens.
  EXPECT_EQ(calls.id.size(), 36u);
}

// An assistant turn with no text must still appear in the transcript, as a response with one empty
// segment and no assets.
TEST(History, EmptyAssistantTurnHoldsOneEmptySegment) {
  const auto transcript = History::build(request(assistant("")), {}).first;
  ASSERT_EQ(shape(transcript), "IR");
  const auto& response = std::get<Transcript::Response>(transcript.entries[1]);
  ASSERT_EQ(response.segments.size(), 1u);
  EXPECT_EQ(response.segments[0].content, "");
  EXPECT_TRUE(response.assetIDs.empty());
  // Two user messages are needed, because a single one would become the prompt and leave no prompt
  // entry to inspect.
  EXPECT_EQ(std::get<Transcript::Prompt>(History::build(request(user("a") + "," + user("b")), {}).first.entries[1])
                .options,
            fm::GenerationOptions{});
}

}  // namespace
}  // namespace applefm
