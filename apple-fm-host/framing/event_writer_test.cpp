/*
 * Checks the numbering, the size limit and the terminal rule of the event writer by reading back
 * the exact bytes it wrote. Captured output serves the cases that succeed or are refused before
 * writing, and a pipe with its read end closed serves the failing write.
 */
#include "framing/event_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "framing/host_failure.hpp"
#include "tests/pipe_fixture.hpp"

namespace applefm {
namespace {

using testing::CapturedOutput;
using testing::Pipe;

// Pads the content so that the whole line has jsonLength bytes. The empty frame takes 50, so 200
// gives 150 letters. Holds for one-digit sequence numbers and lengths of at least 50.
Event textOfLength(std::size_t jsonLength) {
  // {"type":"text","id":"i","sequence":1,"content":"..."}
  const std::size_t overhead = std::string(R"({"type":"text","id":"i","sequence":1,"content":""})").size();
  return Event{"text", "i", 0, std::string(jsonLength - overhead, 'a')};
}

// An empty result means nothing was thrown; exceptions other than HostFailure pass through to the
// test.
std::string codeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const HostFailure& failure) {
    return failure.code;
  }
  return "";
}

TEST(EventWriter, SequenceStartsAtOneAndHelloTakesNone) {
  CapturedOutput out;
  EventWriter writer(out.fd, 4096);
  writer.writeHello(Hello{});
  // The 99 must not reach the output, since emit overwrites the caller's number.
  writer.emit(Event{"text", "i", 99, "a"});
  writer.emit(Event{"terminal", "i", 0, "a", "unknown"});
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].find("sequence"), std::string::npos);
  EXPECT_EQ(lines[1], R"({"type":"text","id":"i","sequence":1,"content":"a"})");
  EXPECT_EQ(lines[2], R"({"type":"terminal","id":"i","sequence":2,"content":"a","status":"unknown"})");
}

TEST(EventWriter, EventOfExactlyTheLimitIsWrittenOneMoreUsesUpANumber) {
  CapturedOutput out;
  EventWriter writer(out.fd, 200);
  writer.emit(textOfLength(200));
  EXPECT_EQ(codeOf([&] { writer.emit(textOfLength(201)); }), "protocol_failure");
  // The refused event took number 2, so this one carries 3.
  writer.emit(Event{"terminal", "i", 0});
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 200u);
  EXPECT_EQ(out.text().size(), 200u + 1 + lines[1].size() + 1);
  EXPECT_EQ(lines[1], R"({"type":"terminal","id":"i","sequence":3})");
}

TEST(EventWriter, NothingIsEmittedAfterATerminalEvent) {
  CapturedOutput out;
  EventWriter writer(out.fd, 4096);
  writer.emit(Event{"terminal", "i", 0});
  EXPECT_EQ(codeOf([&] { writer.emit(Event{"text", "i", 0}); }), "protocol_failure");
  EXPECT_EQ(codeOf([&] { writer.emit(Event{"terminal", "i", 0}); }), "protocol_failure");
  EXPECT_EQ(out.lines().size(), 1u);
}

TEST(EventWriter, FailedTerminalWriteLeavesTheStreamOpen) {
  // Without this, writing to a pipe with no reader would kill the process instead of returning an
  // error.
  signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.closeRead();
  EventWriter broken(pipe.write, 4096);
  EXPECT_THROW(broken.emit(Event{"terminal", "i", 0}), std::system_error);
  // Not terminal: the next emit reaches the descriptor again (and fails there, not on the flag).
  EXPECT_THROW(broken.emit(Event{"terminal", "i", 0}), std::system_error);
}

TEST(EventWriter, HelloOverTheLimitIsRefused) {
  CapturedOutput out;
  EventWriter writer(out.fd, 50);
  // The size check comes before the first byte is written, so the output stays empty.
  EXPECT_EQ(codeOf([&] { writer.writeHello(Hello{}); }), "protocol_failure");
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace applefm
