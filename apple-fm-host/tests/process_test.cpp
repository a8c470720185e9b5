// Runs the built programs as children: the shipped host (stand-in framework)
// and the test build that plays a scripted framework.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/child_process.hpp"

namespace applefm {
namespace {

using nlohmann::json;
using testing::ChildProcess;

// The command line for tests in which the frame limit itself is not the point.
const std::vector<std::string> kLimit{"--max-frame-bytes", "65536"};

// The file is named after a hash of the script, so equal scripts share one file with the same
// content and tests with different scripts do not overwrite each other's.
std::string scriptFile(const json& script) {
  const std::string path = std::string(::testing::TempDir()) + "/applefm-script-" +
                           std::to_string(std::hash<std::string>{}(script.dump())) + ".json";
  // The temporary stream is closed at the end of this statement, so the script is written out
  // before the child that reads it is started.
  std::ofstream(path) << script.dump();
  return path;
}

// Starts the test build with a script: `steps` is the list it plays, and `settings` supplies
// further top-level keys beside it. The script's path reaches the child through an environment
// variable, which leaves the arguments free for the frame limit.
ChildProcess fakeHost(const json& steps, const json& settings = json::object(),
                      const std::vector<std::string>& args = kLimit) {
  json script = settings;
  script["steps"] = steps;
  // ChildProcess can be neither copied nor moved; returning it this way constructs it directly in
  // the caller's variable.
  return ChildProcess(APPLEFM_FAKE_HOST_PATH, args, {"APPLEFM_FAKE_SCRIPT=" + scriptFile(script)});
}

// Gives null JSON at the end of output. Indexing a non-const null value yields null again, so an
// absent event fails the expectation that looks at it instead of throwing.
json nextEvent(ChildProcess& child) {
  const auto line = child.readLine();
  if (!line) return json();
  return json::parse(*line);
}

// A valid request that declares one tool, "t". Scripted calls to "t" therefore match a declared
// tool, and calls to another name do not. The line feed is part of the command, as it ends the
// frame.
const std::string kGenerate =
    R"({"command":"generate","id":"g1","request":{"messages":[{"role":"user","content":"hi","calls":[],"results":[]}],"tools":[{"name":"t","schema":{"kind":"object","properties":[]}}]}})"
    "\n";

TEST(Process, BadArgumentsExitTwoBeforeTheHello) {
  // The value 16777217 is one more than the largest limit accepted, which other tests here pass.
  // The rest cover an absent or empty value, zero, a negative number, an embedded space, a surplus
  // argument and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--max-frame-bytes"}, {"--max-frame-bytes", "0"}, {"--max-frame-bytes", "16777217"},
      {"--max-frame-bytes", "-1"}, {"--max-frame-bytes", "1 0"}, {"--max-frame-bytes", ""},
      {"--max-frame-bytes", "10", "x"}, {"--frame", "10"}};
  for (const auto& args : cases) {
    ChildProcess child(APPLEFM_HOST_PATH, args);
    EXPECT_EQ(child.finish(), 2);
    EXPECT_TRUE(child.remainingLines().empty());
    EXPECT_EQ(child.errorText(), "");
  }
}

TEST(Process, ShippedHostSaysHelloAndAnswersAProbe) {
  // The upper bound itself, written with a plus sign to show that the sign is accepted.
  ChildProcess child(APPLEFM_HOST_PATH, {"--max-frame-bytes", "+16777216"});
  const json hello = nextEvent(child);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["protocol"], "quillmoor.apple-fm");
  EXPECT_EQ(hello["availability"], "unavailable");
  EXPECT_EQ(hello["contextSize"], 4096);
  // Catches a field added to or dropped from the hello, including those not checked by name above.
  EXPECT_EQ(hello.size(), 8u);
  child.send(R"({"command":"probe","id":"p","request":{"messages":[],"tools":[]}})" "\n");
  // A probe is answered as ready even though the model is unavailable. Numbering starts at 1 with
  // the first event after the hello.
  EXPECT_EQ(nextEvent(child), json::parse(R"({"type":"terminal","id":"p","sequence":1,"status":"ready"})"));
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.errorText(), "");
}

TEST(Process, ShippedHostRefusesGenerationAsUnavailable) {
  ChildProcess child(APPLEFM_HOST_PATH, kLimit);
  nextEvent(child);
  // The request is well formed, so availability is what decides the answer. A refusal told in a
  // terminal event still counts as an orderly run and exits with 0.
  child.send(kGenerate);
  EXPECT_EQ(nextEvent(child)["code"], "model_unavailable");
  EXPECT_EQ(child.finish(), 0);
}

// Each of these lines is readable JSON with a usable id, so the refusal can be reported in a
// terminal event and the exit status is 0. Command names are case-sensitive, as "Probe" shows.
TEST(Process, FirstCommandRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"command":"generate","id":"a"})", "invalid_request"},  // missing request beats availability
      {R"({"command":"cancel","id":"a"})", "invalid_request"},
      {R"({"command":"Probe","id":"a"})", "invalid_request"}};
  for (const auto& [line, code] : cases) {
    ChildProcess child(APPLEFM_HOST_PATH, kLimit);
    nextEvent(child);
    child.send(line + "\n");
    const json terminal = nextEvent(child);
    EXPECT_EQ(terminal["status"], "error");
    EXPECT_EQ(terminal["code"], code);
    EXPECT_EQ(child.finish(), 0);
  }
}

// In contrast to the refusals above, these inputs end the process with 2 and no terminal event.
// The last one would be a valid probe but for its line feed: finish() closes the input, and the
// unfinished line is not taken as a command.
TEST(Process, UnreadableOrMissingFirstCommandExitsTwoAfterTheHello) {
  for (const std::string input : {"", "{\"command\":\"probe\",\"id\":\"\"}\n", "not json\n",
                                  "{\"command\":\"probe\",\"id\":\"a\"}"}) {
    ChildProcess child(APPLEFM_HOST_PATH, kLimit);
    child.send(input);
    EXPECT_EQ(child.finish(), 2);
    // Nothing was read before finish(), so the hello is still among the remaining lines.
    const auto lines = child.remainingLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["type"], "hello");
  }
}

TEST(Process, FrameLimitBelowTheHelloExitsTwoWithNothingWritten) {
  ChildProcess child(APPLEFM_HOST_PATH, {"--max-frame-bytes", "100"});
  EXPECT_EQ(child.finish(), 2);
  EXPECT_TRUE(child.remainingLines().empty());
}

TEST(Process, FrameLimitOfExactlyTheHelloWritesItOneLessWritesNothing) {
  for (const char* program : {APPLEFM_HOST_PATH, APPLEFM_FAKE_HOST_PATH}) {
    ChildProcess measure(program, kLimit);
    // The hello is measured, not hard-coded, so a change to its fields does not break the test.
    // readLine() strips the line feed, so the limit counts the bytes without it: for a hello of N
    // bytes, N is enough and N - 1 is not. This relies on the hello's length not depending on the
    // limit.
    const std::size_t hello = measure.readLine().value_or("").size();
    ASSERT_GT(hello, 0u);
    measure.finish();

    ChildProcess below(program, {"--max-frame-bytes", std::to_string(hello - 1)});
    // The child may have exited by now, in which case send() gives up quietly.
    below.send(R"({"command":"probe","id":"p"})" "\n");
    EXPECT_EQ(below.finish(), 2) << program;
    EXPECT_TRUE(below.remainingLines().empty()) << program;

    ChildProcess exact(program, {"--max-frame-bytes", std::to_string(hello)});
    EXPECT_EQ(nextEvent(exact)["type"], "hello");
    exact.send(R"({"command":"probe","id":"p"})" "\n");
    EXPECT_EQ(nextEvent(exact)["status"], "ready");
    EXPECT_EQ(exact.finish(), 0) << program;
  }
}

TEST(Process, ClosedStandardOutputExitsTwoNotByASignal) {
  // The read end is closed before the child starts, so its very first write, the hello, already
  // fails.
  ChildProcess unread_hello(APPLEFM_HOST_PATH, kLimit, {}, true);
  EXPECT_EQ(unread_hello.finish(), 2);

  ChildProcess unread_answer(APPLEFM_HOST_PATH, kLimit);
  EXPECT_EQ(nextEvent(unread_answer)["type"], "hello");
  // Here the hello gets through and the answer to the probe is what cannot be written. A death by
  // SIGPIPE would show as 128 + 13 = 141 instead of 2.
  unread_answer.closeOutput();
  unread_answer.send(R"({"command":"probe","id":"p"})" "\n");
  EXPECT_EQ(unread_answer.finish(), 2);
  EXPECT_EQ(unread_answer.errorText(), "");
}

TEST(Process, DeeplyNestedFirstCommandExitsTwoWithoutCrashing) {
  std::string schema = R"({"kind":"string"})";
  std::string open;
  // Each level adds 24 bytes here and one closing brace below, about 5 million bytes in all. That
  // stays under the limit of 16777216, so the nesting and not the size is what gets the command
  // rejected. A stack overflow would show as a status above 128.
  for (int i = 0; i < 200000; ++i) open += R"({"kind":"array","items":)";
  ChildProcess child(APPLEFM_HOST_PATH, {"--max-frame-bytes", "16777216"});
  child.send(R"({"command":"generate","id":"g","request":{"messages":[],"tools":[],"schema":)" + open + schema +
             std::string(200000, '}') + "}}\n");
  EXPECT_EQ(child.finish(), 2);
  ASSERT_EQ(child.remainingLines().size(), 1u);
  EXPECT_EQ(child.errorText(), "");
}

TEST(Process, StructuredOutputConformsToItsSchema) {
  const std::string request =
      R"({"command":"generate","id":"s","request":{"messages":[{"role":"user","content":"go","calls":[],"results":[]}],)"
      R"("tools":[],"schema":{"kind":"object","properties":[)"
      R"({"name":"pick","required":true,"schema":{"kind":"string","choices":["first","second"]}},)"
      R"({"name":"n","required":true,"schema":{"kind":"integer","minimum":"3","maximum":"9"}},)"
      R"({"name":"low","required":true,"schema":{"kind":"number","maximum":"-0.5"}},)"
      R"({"name":"list","required":true,"schema":{"kind":"array","items":{"kind":"boolean"},"minItems":2,"maxItems":4}},)"
      R"({"name":"maybe","required":false,"schema":{"kind":"string"}}]}}})"
      "\n";
  // Each value is the simplest one its schema allows: the first choice, the minimum 3, the maximum
  // -0.5 where no minimum is given, and two items because minItems is 2. The optional property is
  // left out. The content is compared as text, so the order of the keys counts too.
  const std::string expected = R"({"pick":"first","n":3,"low":-0.5,"list":[false,false]})";
  for (const bool streaming : {true, false}) {
    // nlohmann::json reads a brace list as an object when every element is a pair starting with a
    // string, and as an array otherwise. These braces therefore give [{"conforming":true}], a list
    // of one step.
    ChildProcess child = fakeHost({{{"conforming", true}}});
    nextEvent(child);
    std::string line = request;
    if (!streaming) line.insert(line.rfind("}}}"), R"(,"stream":false)");
    child.send(line);
    EXPECT_EQ(nextEvent(child), json({{"type", "structured"}, {"id", "s"}, {"sequence", 1}, {"content", expected}}));
    EXPECT_EQ(nextEvent(child), json({{"type", "terminal"}, {"id", "s"}, {"sequence", 2}, {"content", expected},
                                      {"status", "unknown"}}));
    EXPECT_EQ(child.finish(), 0);
  }
}

// One row of the table below: what the scripted framework does, what is asked of it and how the
// run must end. The name becomes part of the test's name, so it has to be unique and made of
// letters, digits and underscores.
struct Ending {
  const char* name;
  json steps;
  json settings;
  std::string request;  // the "request" object; empty for kGenerate's
  const char* status;
  const char* code;     // empty for none
  // Whether a batch event must come directly before the terminal one.
  bool batch;
};

class ProcessEnding : public ::testing::TestWithParam<Ending> {};

// One row per line of the error map and per branch of the terminal decision.
TEST_P(ProcessEnding, TerminalEventOfTheRow) {
  ChildProcess child = fakeHost(GetParam().steps, GetParam().settings);
  nextEvent(child);
  std::string line = kGenerate;
  if (!GetParam().request.empty()) {
    line = R"({"command":"generate","id":"g1","request":)" + GetParam().request + "}\n";
  }
  child.send(line);
  // Text snapshots are skipped because the rows judge only how the run ends. If the child dies
  // early, the null event also ends the loop, and the expectations below fail.
  json event = nextEvent(child);
  while (event["type"] == "text") event = nextEvent(child);
  if (GetParam().batch) {
    EXPECT_EQ(event["type"], "batch");
    event = nextEvent(child);
  }
  EXPECT_EQ(event["type"], "terminal");
  EXPECT_EQ(event["status"], GetParam().status);
  // An empty code in the row means the event must have no such field at all, not an empty one.
  if (*GetParam().code == '\0') {
    EXPECT_FALSE(event.contains("code"));
  } else {
    EXPECT_EQ(event["code"], GetParam().code);
  }
  EXPECT_EQ(child.finish(), 0);
  EXPECT_TRUE(child.remainingLines().empty());
}

// Sends one snapshot and then raises the named error, so the rows built with it check a failure
// that arrives after text has gone out.
json failWith(const char* kind) { return json::array({{{"text", "so far"}}, {{"error", kind}}}); }
const json kNoSettings = json::object();
// Two tools share one name, which the table expects to be refused as an invalid request. The steps
// of that row are empty because the answer does not come from the script.
const std::string kDuplicateTools =
    R"({"messages":[],"tools":[{"name":"t","schema":{"kind":"string"}},{"name":"t","schema":{"kind":"string"}}]})";
const std::string kSystemRole = R"({"messages":[{"role":"system","content":"x","calls":[],"results":[]}],"tools":[]})";
const std::string kStructured = R"({"messages":[],"tools":[],"schema":{"kind":"string"}})";

// Just the guardrail violation and the refusal end as "refused"; the other failures end as
// "error". The last two rows fix the precedence. A call to the declared tool "t" followed by a
// refusal still ends in a batch and requiresAction. When a second call names an undeclared tool,
// the run fails with protocol_failure and no batch is sent.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessEnding,
    ::testing::Values(
        Ending{"host_failure", json::array(), kNoSettings, kDuplicateTools, "error", "invalid_request", false},
        Ending{"host_failure_unsupported", json::array(), kNoSettings, kSystemRole, "error", "unsupported_feature",
               false},
        Ending{"context_window", failWith("exceededContextWindowSize"), kNoSettings, "", "error",
               "context_length_exceeded", false},
        Ending{"assets", failWith("assetsUnavailable"), kNoSettings, "", "error", "model_unavailable", false},
        Ending{"guardrail", failWith("guardrailViolation"), kNoSettings, "", "refused", "guardrail_violation", false},
        Ending{"guide", failWith("unsupportedGuide"), kNoSettings, "", "error", "unsupported_feature", false},
        Ending{"language", failWith("unsupportedLanguageOrLocale"), kNoSettings, "", "error", "unsupported_language",
               false},
        Ending{"decoding_failure", failWith("decodingFailure"), kNoSettings, "", "error", "decoding_failure", false},
        Ending{"rate_limited", failWith("rateLimited"), kNoSettings, "", "error", "capacity_exhausted", false},
        Ending{"concurrent_requests", failWith("concurrentRequests"), kNoSettings, "", "error", "protocol_failure",
               false},
        Ending{"refusal", failWith("refusal"), kNoSettings, "", "refused", "refusal", false},
        Ending{"other_generation_error", failWith("generationOther"), kNoSettings, "", "error", "execution_failed",
               false},
        Ending{"tool_call_error", failWith("toolCall"), kNoSettings, "", "error", "tool_call_failed", false},
        Ending{"decoding_error", failWith("decoding"), kNoSettings, "", "error", "decoding_failure", false},
        Ending{"schema_error", json::array(), json{{"rejectSchemas", true}}, kStructured, "error",
               "unsupported_feature", false},
        Ending{"cancellation_error", failWith("cancellation"), kNoSettings, "", "error", "cancelled", false},
        Ending{"anything_else", failWith("other"), kNoSettings, "", "error", "execution_failed", false},
        Ending{"normal_end", json::array({{{"text", "done"}}}), kNoSettings, "", "unknown", "", false},
        Ending{"batch_beats_the_models_outcome",
               json::array({{{"toolCalls", {{{"id", "c1"}, {"name", "t"}}}}}, {{"error", "refusal"}}}), kNoSettings,
               "", "requiresAction", "", true},
        Ending{"failure_beats_a_batch",
               json::array({{{"toolCalls", {{{"id", "c1"}, {"name", "t"}}, {{"id", "c2"}, {"name", "missing"}}}}}}),
               kNoSettings, "", "error", "protocol_failure", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, UnwritableTerminalEventExitsTwo) {
  // The hello fits the limit; the output, and the terminal event repeating it, do not.
  ChildProcess child = fakeHost({{{"text", std::string(400, 'x')}}}, json::object(), {"--max-frame-bytes", "300"});
  nextEvent(child);
  // The command itself is far shorter than 300 bytes, so the incoming line is not what exceeds the
  // limit.
  child.send(R"({"command":"generate","id":"g","request":{"messages":[],"tools":[]}})" "\n");
  // Input stays open until the process has gone: its end would cancel the run.
  EXPECT_FALSE(child.readLine());
  EXPECT_EQ(child.finish(), 2);
  EXPECT_EQ(child.errorText(), "");
}

TEST(Process, GenerationStreamsAndEndsWithOneTerminalEvent) {
  // Each step is the whole output so far and not a piece to append, so the terminal event carries
  // "Hello" and not "HeHello".
  ChildProcess child = fakeHost({{{"text", "He"}}, {{"text", "Hello"}}});
  EXPECT_EQ(nextEvent(child)["availability"], "available");
  child.send(kGenerate);
  EXPECT_EQ(nextEvent(child), json::parse(R"({"type":"text","id":"g1","sequence":1,"content":"He"})"));
  EXPECT_EQ(nextEvent(child)["sequence"], 2);
  EXPECT_EQ(nextEvent(child),
            json::parse(R"({"type":"terminal","id":"g1","sequence":3,"content":"Hello","status":"unknown"})"));
  EXPECT_EQ(child.finish(), 0);
  EXPECT_TRUE(child.remainingLines().empty());
  EXPECT_EQ(child.errorText(), "");
}

TEST(Process, ToolCallEndsWithABatchAndRequiresAction) {
  ChildProcess child = fakeHost({{{"toolCalls", {{{"id", "c1"}, {"name", "t"}, {"arguments", {{"k", 1}}}}}}}});
  nextEvent(child);
  child.send(kGenerate);
  // The arguments arrive as a string holding JSON text, not as a nested object. No text was
  // generated, so the batch takes sequence 1 and the terminal event has empty content.
  EXPECT_EQ(nextEvent(child)["calls"], json::parse(R"([{"id":"c1","name":"t","arguments":"{\"k\":1}"}])"));
  EXPECT_EQ(nextEvent(child),
            json::parse(R"({"type":"terminal","id":"g1","sequence":2,"content":"","status":"requiresAction"})"));
  EXPECT_EQ(child.finish(), 0);
}

// One way to disturb a running generation, with the code its terminal event must then carry.
struct Interruption {
  const char* name;
  std::string lines;  // sent once the first snapshot has been seen
  bool closeInput;
  const char* code;
};

class ProcessInterruption : public ::testing::TestWithParam<Interruption> {};

TEST_P(ProcessInterruption, EndsTheRunningGeneration) {
  // The second step holds the generation open until it is cancelled, so it cannot finish by itself
  // before the interruption arrives.
  ChildProcess child = fakeHost({{{"text", "Hel"}}, {{"waitForCancel", true}}});
  nextEvent(child);
  child.send(kGenerate);
  // Waiting for the snapshot makes sure the generation is under way; sent earlier, the lines could
  // reach the host before it had started.
  EXPECT_EQ(nextEvent(child)["content"], "Hel");
  child.send(GetParam().lines);
  if (GetParam().closeInput) child.closeInput();
  EXPECT_EQ(nextEvent(child), json::parse(std::string(R"({"type":"terminal","id":"g1","sequence":2,"status":"error","code":")") +
                                          GetParam().code + "\"}"));
  // In the row that closed the input, this write fails on descriptor -1 and send() returns, so no
  // special case is needed.
  child.send(R"({"command":"probe","id":"late"})" "\n");  // read and ignored
  EXPECT_EQ(child.finish(), 0);
  EXPECT_TRUE(child.remainingLines().empty());
}

// Cancelling the running id and closing the input both count as cancellation, while a foreign id,
// a second generate or an unreadable line breaks the protocol. In the last row both happen, and
// the first cause wins: the valid cancel comes before the foreign one, so the code stays
// "cancelled".
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessInterruption,
    ::testing::Values(
        Interruption{"cancel", R"({"command":"cancel","id":"g1"})" "\n", false, "cancelled"},
        Interruption{"end_of_input", "", true, "cancelled"},
        Interruption{"cancel_of_another_id", R"({"command":"cancel","id":"other"})" "\n", false, "protocol_failure"},
        Interruption{"second_generate", kGenerate, false, "protocol_failure"},
        Interruption{"unreadable_line", "garbage\n", false, "protocol_failure"},
        Interruption{"deeply_nested_line", std::string(100000, '[') + "\n", false, "protocol_failure"},
        Interruption{"cancel_then_violation",
                     R"({"command":"cancel","id":"g1"})" "\n" R"({"command":"cancel","id":"x"})" "\n", false,
                     "cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace applefm
