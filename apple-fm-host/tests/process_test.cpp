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

const std::vector<std::string> kLimit{"--max-frame-bytes", "65536"};

std::string scriptFile(const json& script) {
  const std::string path = std::string(::testing::TempDir()) + "/applefm-script-" +
                           std::to_string(std::hash<std::string>{}(script.dump())) + ".json";
  std::ofstream(path) << script.dump();
  return path;
}

ChildProcess fakeHost(const json& steps) {
  return ChildProcess(APPLEFM_FAKE_HOST_PATH, kLimit, {"APPLEFM_FAKE_SCRIPT=" + scriptFile({{"steps", steps}})});
}

json nextEvent(ChildProcess& child) {
  const auto line = child.readLine();
  if (!line) return json();
  return json::parse(*line);
}

const std::string kGenerate =
    R"({"command":"generate","id":"g1","request":{"messages":[{"role":"user","content":"hi","calls":[],"results":[]}],"tools":[{"name":"t","schema":{"kind":"object","properties":[]}}]}})"
    "\n";

TEST(Process, BadArgumentsExitTwoBeforeTheHello) {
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
  ChildProcess child(APPLEFM_HOST_PATH, {"--max-frame-bytes", "+16777216"});
  const json hello = nextEvent(child);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["protocol"], "quillmoor.apple-fm");
  EXPECT_EQ(hello["availability"], "unavailable");
  EXPECT_EQ(hello["contextSize"], 4096);
  EXPECT_EQ(hello.size(), 8u);
  child.send(R"({"command":"probe","id":"p","request":{"messages":[],"tools":[]}})" "\n");
  EXPECT_EQ(nextEvent(child), json::parse(R"({"type":"terminal","id":"p","sequence":1,"status":"ready"})"));
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.errorText(), "");
}

TEST(Process, ShippedHostRefusesGenerationAsUnavailable) {
  ChildProcess child(APPLEFM_HOST_PATH, kLimit);
  nextEvent(child);
  child.send(kGenerate);
  EXPECT_EQ(nextEvent(child)["code"], "model_unavailable");
  EXPECT_EQ(child.finish(), 0);
}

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

TEST(Process, UnreadableOrMissingFirstCommandExitsTwoAfterTheHello) {
  for (const std::string input : {"", "{\"command\":\"probe\",\"id\":\"\"}\n", "not json\n",
                                  "{\"command\":\"probe\",\"id\":\"a\"}"}) {
    ChildProcess child(APPLEFM_HOST_PATH, kLimit);
    child.send(input);
    EXPECT_EQ(child.finish(), 2);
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

TEST(Process, GenerationStreamsAndEndsWithOneTerminalEvent) {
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
  EXPECT_EQ(nextEvent(child)["calls"], json::parse(R"([{"id":"c1","name":"t","arguments":"{\"k\":1}"}])"));
  EXPECT_EQ(nextEvent(child),
            json::parse(R"({"type":"terminal","id":"g1","sequence":2,"content":"","status":"requiresAction"})"));
  EXPECT_EQ(child.finish(), 0);
}

struct Interruption {
  const char* name;
  std::string lines;  // sent once the first snapshot has been seen
  bool closeInput;
  const char* code;
};

class ProcessInterruption : public ::testing::TestWithParam<Interruption> {};

TEST_P(ProcessInterruption, EndsTheRunningGeneration) {
  ChildProcess child = fakeHost({{{"text", "Hel"}}, {{"waitForCancel", true}}});
  nextEvent(child);
  child.send(kGenerate);
  EXPECT_EQ(nextEvent(child)["content"], "Hel");
  child.send(GetParam().lines);
  if (GetParam().closeInput) child.closeInput();
  EXPECT_EQ(nextEvent(child), json::parse(std::string(R"({"type":"terminal","id":"g1","sequence":2,"status":"error","code":")") +
                                          GetParam().code + "\"}"));
  child.send(R"({"command":"probe","id":"late"})" "\n");  // read and ignored
  EXPECT_EQ(child.finish(), 0);
  EXPECT_TRUE(child.remainingLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessInterruption,
    ::testing::Values(
        Interruption{"cancel", R"({"command":"cancel","id":"g1"})" "\n", false, "cancelled"},
        Interruption{"end_of_input", "", true, "cancelled"},
        Interruption{"cancel_of_another_id", R"({"command":"cancel","id":"other"})" "\n", false, "protocol_failure"},
        Interruption{"second_generate", kGenerate, false, "protocol_failure"},
        Interruption{"unreadable_line", "garbage\n", false, "protocol_failure"},
        Interruption{"cancel_then_violation",
                     R"({"command":"cancel","id":"g1"})" "\n" R"({"command":"cancel","id":"x"})" "\n", false,
                     "cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace applefm
