/*
 * Drives HostMain::generate from request JSON to the event lines it writes, with a scripted
 * framework in place of the model. run() wires up a captured output, an EventWriter, an Operation
 * and a Task, runs one request, then returns the answer flag, the parsed events and what the
 * framework observed. The tests cover streamed, single and structured output, tool batches, model
 * errors, refused requests, and which of several competing endings wins. Some also look at the
 * number of sessions, to show that a bad request stops before the model is involved.
 */
#include <gtest/gtest.h>

#include "host/host_main.hpp"
#include "platform/fake/scripted_framework.hpp"
#include "tests/pipe_fixture.hpp"

namespace applefm {
namespace {

using nlohmann::json;

struct RunResult {
  bool answered = false;
  std::vector<json> events;
  fm::fake::Observed observed;
  // Needs at least one event; tests that expect no output look at `events` instead.
  const json& terminal() const { return events.back(); }
};

const char* kTools = R"("tools":[{"name":"t","schema":{"kind":"object","properties":[]}},
                                 {"name":"u","description":"second","schema":{"kind":"string"}}])";

// `before` can preset the operation's state, and it runs before the task is installed and generate
// starts. `limit` goes to the writer and is 1048576 unless a test shrinks it.
RunResult run(const json& script, const std::string& request, std::int64_t limit = 1 << 20,
        const std::function<void(Operation::State&)>& before = {}) {
  fm::fake::ScriptedFramework framework(fm::fake::Script::fromJson(script));
  testing::CapturedOutput out;
  EventWriter writer(out.fd, limit);
  auto operation = std::make_shared<Operation>();
  if (before) operation->withLock(before);
  auto task = std::make_shared<fm::Task>();
  operation->install(task);
  RunResult result;
  result.answered = HostMain::generate(readRecord<GenerationRequest>(json::parse(request)), "gen-1", operation, writer,
                                       framework, *task);
  for (const auto& line : out.lines()) result.events.push_back(json::parse(line));
  result.observed = framework.observed();
  return result;
}

json steps(const json& list) { return json{{"steps", list}}; }

TEST(GenerationRun, StreamsEverySnapshotThenEndsUnknownWithTheLastOutput) {
  const RunResult r = run(steps({{{"text", "He"}}, {{"text", "Hello"}}}),
                    R"({"messages":[{"role":"user","content":"hi","calls":[],"results":[]}],"tools":[]})");
  ASSERT_TRUE(r.answered);
  // Two snapshots and the terminal, which repeats the last snapshot and does not join the two.
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0], json::parse(R"({"type":"text","id":"gen-1","sequence":1,"content":"He"})"));
  EXPECT_EQ(r.events[1]["content"], "Hello");
  EXPECT_EQ(r.terminal(),
            json::parse(R"({"type":"terminal","id":"gen-1","sequence":3,"content":"Hello","status":"unknown"})"));
  EXPECT_TRUE(r.observed.streamed);
  EXPECT_EQ(r.observed.prompt->text, "hi");
}

TEST(GenerationRun, SingleResponseGivesOneEventAndRepeatsItInTheTerminal) {
  const RunResult r = run(steps({{{"text", "He"}}, {{"text", "Hello"}}}),
                    R"({"messages":[],"tools":[],"stream":false,"topK":5,"seed":9})");
  ASSERT_EQ(r.events.size(), 2u);
  // The script has two texts, but a single response carries only the final one.
  EXPECT_EQ(r.events[0]["content"], "Hello");
  EXPECT_EQ(r.terminal()["content"], "Hello");
  EXPECT_EQ(r.terminal()["status"], "unknown");
  EXPECT_FALSE(r.observed.streamed);
  EXPECT_EQ(r.observed.options->sampling, fm::SamplingMode::random(5, 9));
}

TEST(GenerationRun, StructuredOutputIsReportedAsJsonText) {
  for (const bool streaming : {true, false}) {
    const RunResult r = run(steps({{{"structured", {{"a", 1}}}}, {{"structured", {{"a", 1}, {"b", "x"}}}}}),
                      std::string(R"({"messages":[],"tools":[],"schema":{"kind":"object","properties":[]},"stream":)") +
                          (streaming ? "true" : "false") + "}");
    // Streaming gives two snapshots and the terminal; a single response gives one output and the
    // terminal.
    ASSERT_EQ(r.events.size(), streaming ? 3u : 2u);
    EXPECT_EQ(r.events[0]["type"], "structured");
    EXPECT_EQ(r.terminal()["content"], R"({"a":1,"b":"x"})");
    EXPECT_TRUE(r.observed.includeSchemaInPrompt);
    ASSERT_TRUE(r.observed.schema);
    EXPECT_EQ(r.observed.schema->root.name, "Node_1");
  }
}

TEST(GenerationRun, NoOutputEndsWithEmptyContent) {
  const RunResult r = run(steps(json::array()), R"({"messages":[],"tools":[]})");
  ASSERT_EQ(r.events.size(), 1u);
  // Nothing was reported, so the content is the initial empty string, present in the event instead
  // of missing.
  EXPECT_EQ(r.terminal(), json::parse(R"({"type":"terminal","id":"gen-1","sequence":1,"content":"","status":"unknown"})"));
}

TEST(GenerationRun, DuplicateToolNamesNeverReachTheModel) {
  const RunResult r = run(steps({{{"text", "x"}}}),
                    R"({"messages":[],"tools":[{"name":"t","schema":{"kind":"string"}},{"name":"t","schema":{"kind":"string"}}]})");
  EXPECT_EQ(r.terminal(),
            json::parse(R"({"type":"terminal","id":"gen-1","sequence":1,"content":"","status":"error","code":"invalid_request"})"));
  // The name check throws before makeSession, so no session was opened.
  EXPECT_EQ(r.observed.sessions, 0);
}

TEST(GenerationRun, ToolsAreOfferedInOrderWithEmptyDescriptionWhenAbsent) {
  const RunResult r = run(steps(json::array()), std::string(R"({"messages":[],)") + kTools + "}");
  EXPECT_EQ(r.observed.toolNames, (std::vector<std::string>{"t", "u"}));
  // The first tool has no description key and is offered with an empty one.
  EXPECT_EQ(r.observed.toolDescriptions, (std::vector<std::string>{"", "second"}));
  const auto& instructions = std::get<fm::Transcript::Instructions>(r.observed.transcript.entries.at(0));
  EXPECT_EQ(instructions.toolDefinitions.at(0).parameters.root.name, "Node_1");
}

TEST(GenerationRun, ToolCallsBecomeABatchAndRequireAction) {
  const json calls = {{{"id", "c1"}, {"name", "t"}, {"arguments", {{"q", 1}}}},
                      {{"id", "c2"}, {"name", "u"}, {"arguments", "x"}}};
  for (const bool reverse : {false, true}) {
    // The second pass sets `reverse` and the capture order 1, 0, yet expects the same batch with
    // c1 before c2.
    const json order = reverse ? json{1, 0} : json{0, 1};
    const RunResult r = run(steps({{{"text", "Checking"}},
                                   {{"toolCalls", calls}, {"reverse", reverse}, {"captureOrder", order}},
                                   {{"text", "never"}}}),
                      std::string(R"({"messages":[],)") + kTools + "}");
    ASSERT_TRUE(r.answered);
    // Text, batch, terminal: the step after the tool calls must not produce an event.
    ASSERT_EQ(r.events.size(), 3u);
    // Arguments travel as JSON text within a string: the object {"q":1} is escaped, and the plain
    // string x keeps its own quotes.
    EXPECT_EQ(r.events[1], json::parse(R"({"type":"batch","id":"gen-1","sequence":2,"calls":[
        {"id":"c1","name":"t","arguments":"{\"q\":1}"},{"id":"c2","name":"u","arguments":"\"x\""}]})"));
    EXPECT_EQ(r.terminal(),
              json::parse(R"({"type":"terminal","id":"gen-1","sequence":3,"content":"Checking","status":"requiresAction"})"));
  }
}

// One unknown name spoils the whole turn, although c1 names an offered tool. The recorded failure
// beats the candidate outcome, and that branch sends no content, so the earlier "a" is missing
// from the terminal.
TEST(GenerationRun, ABadCallInTheTurnEndsWithProtocolFailureNotABatch) {
  const json calls = {{{"id", "c1"}, {"name", "t"}, {"arguments", json::object()}},
                      {{"id", "c2"}, {"name", "nope"}, {"arguments", json::object()}}};
  const RunResult r = run(steps({{{"text", "a"}}, {{"toolCalls", calls}}}), std::string(R"({"messages":[],)") + kTools + "}");
  EXPECT_EQ(r.terminal(),
            json::parse(R"({"type":"terminal","id":"gen-1","sequence":2,"status":"error","code":"protocol_failure"})"));
}

TEST(GenerationRun, ModelErrorsKeepTheOutputSoFar) {
  // A model error only sets the candidate, and that branch of the decision does send the content
  // gathered so far.
  const RunResult r = run(steps({{{"text", "Sure"}}, {{"error", "guardrailViolation"}}}), R"({"messages":[],"tools":[]})");
  EXPECT_EQ(r.terminal()["status"], "refused");
  EXPECT_EQ(r.terminal()["code"], "guardrail_violation");
  EXPECT_EQ(r.terminal()["content"], "Sure");
  const RunResult context = run(steps({{{"error", "exceededContextWindowSize"}}}), R"({"messages":[],"tools":[],"stream":false})");
  EXPECT_EQ(context.terminal()["code"], "context_length_exceeded");
  EXPECT_EQ(context.terminal()["content"], "");
}

TEST(GenerationRun, SchemaRefusedByTheFrameworkIsUnsupported) {
  json script = steps(json::array());
  script["rejectSchemas"] = true;
  const RunResult r = run(script, R"({"messages":[],"tools":[],"schema":{"kind":"string"}})");
  EXPECT_EQ(r.terminal()["code"], "unsupported_feature");
  // The output schema is built before makeSession, so the refusal leaves the count at 0.
  EXPECT_EQ(r.observed.sessions, 0);
}

TEST(GenerationRun, InvalidRequestPartsEndBeforeTheSession) {
  // The bad parts are a temperature of 2, an assistant call with no results in the request, and an
  // array schema without items.
  for (const char* request : {R"({"messages":[],"tools":[],"temperature":2})",
                              R"({"messages":[{"role":"assistant","content":"","calls":[{"id":"c","name":"t","arguments":"{}"}],"results":[]}],"tools":[]})",
                              R"({"messages":[],"tools":[],"schema":{"kind":"array"}})"}) {
    const RunResult r = run(steps(json::array()), request);
    EXPECT_EQ(r.terminal()["code"], "invalid_request") << request;
    EXPECT_EQ(r.observed.sessions, 0);
  }
}

TEST(GenerationRun, TerminalDecisionPrecedence) {
  const json tool_turn = steps({{{"text", "a"}}, {{"toolCalls", {{{"id", "c1"}, {"name", "t"}, {"arguments", json::object()}}}}}});
  const std::string request = std::string(R"({"messages":[],)") + kTools + "}";
  // Cancel and failure are both preset, and the cancel must win. The single event shows that the
  // text "a" is not sent either.
  const RunResult cancelled = run(tool_turn, request, 1 << 20, [](Operation::State& s) {
    s.hostCancelled = true;
    s.failure = "protocol_failure";
  });
  EXPECT_EQ(cancelled.events.size(), 1u);
  EXPECT_EQ(cancelled.terminal(),
            json::parse(R"({"type":"terminal","id":"gen-1","sequence":1,"status":"error","code":"cancelled"})"));
  const RunResult failed = run(tool_turn, request, 1 << 20, [](Operation::State& s) {
    s.failure = "protocol_failure";
    // The preset batch with c0 would appear as a batch event if it won over the failure.
    s.batch = std::vector<WireCall>{{"c0", "t", "{}"}};
  });
  EXPECT_EQ(failed.events.size(), 1u);
  EXPECT_EQ(failed.terminal()["code"], "protocol_failure");
}

TEST(GenerationRun, UnwritableTerminalOrDecidedRunAsksForExitTwo) {
  // The 300 characters exceed the limit of 200, so the snapshot cannot be written. The text is
  // stored before emitting, so the terminal carries it too and fails in the same way, which leaves
  // no events.
  const RunResult oversized = run(steps({{{"text", std::string(300, 'x')}}}), R"({"messages":[],"tools":[]})", 200);
  EXPECT_FALSE(oversized.answered);
  EXPECT_TRUE(oversized.events.empty());
  // With `terminal` already set the decision returns false at once, and the empty script gives no
  // text to report.
  const RunResult decided = run(steps(json::array()), R"({"messages":[],"tools":[]})", 1 << 20,
                          [](Operation::State& s) { s.terminal = true; });
  EXPECT_FALSE(decided.answered);
  EXPECT_TRUE(decided.events.empty());
}

}  // namespace
}  // namespace applefm
