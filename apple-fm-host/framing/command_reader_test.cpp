/*
 * Feeds the reader through pipes and checks its boundaries: the exact frame limit, input ending
 * between or inside lines, read errors and lines that do not decode. Framing faults are expected
 * as protocol_failure, while a bad line brings the decoder's own error. Where data must arrive
 * during a read, a second thread takes one side of the pipe.
 */
#include "framing/command_reader.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "framing/host_failure.hpp"
#include "tests/pipe_fixture.hpp"

namespace applefm {
namespace {

using testing::Pipe;

// Builds a probe command of exactly length bytes, line feed excluded. The fixed parts take 27
// bytes, so length must be at least 27; 100 gives an id of 73 characters.
std::string probeLine(std::size_t length) {
  // {"command":"probe","id":"<padding>"}
  const std::string head = R"({"command":"probe","id":")";
  const std::string tail = R"("})";
  return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

void expectProtocolFailure(CommandReader& reader) {
  try {
    reader.next();
    FAIL() << "expected protocol_failure";
  } catch (const HostFailure& failure) {
    EXPECT_EQ(failure.code, "protocol_failure");
  }
}

TEST(CommandReader, LineOfExactlyTheLimitIsAccepted) {
  Pipe pipe;
  pipe.writeAll(probeLine(100) + "\n");
  CommandReader reader(pipe.read, 100);
  EXPECT_EQ(reader.next()->command, "probe");
}

TEST(CommandReader, LineOneByteOverTheLimitIsRefused) {
  Pipe pipe;
  pipe.writeAll(probeLine(101) + "\n");
  CommandReader reader(pipe.read, 100);
  expectProtocolFailure(reader);
}

TEST(CommandReader, OverlongPartialLineIsRefusedWithoutWaitingForMore) {
  Pipe pipe;  // the write end stays open: a further read would block forever
  pipe.writeAll(std::string(150, ' '));
  CommandReader reader(pipe.read, 100);
  expectProtocolFailure(reader);
}

TEST(CommandReader, SecondCommandOfOneReadNeedsNoFurtherRead) {
  Pipe pipe;
  pipe.writeAll(R"({"command":"probe","id":"1"})" "\n" R"({"command":"cancel","id":"2"})" "\n");
  CommandReader reader(pipe.read, 4096);
  EXPECT_EQ(reader.next()->id, "1");
  // The second command is already buffered, so next returns it after the write end is closed; only
  // the third call meets the end of input.
  pipe.closeWrite();
  EXPECT_EQ(reader.next()->id, "2");
  EXPECT_FALSE(reader.next());
}

TEST(CommandReader, LineSplitOverManyReadsIsJoined) {
  Pipe pipe;
  CommandReader reader(pipe.read, 20000);
  std::thread feeder([&] {
    // With the line feed this is 10001 bytes, sent in 13 pieces, and more than the 4096 that one
    // read can take.
    const std::string line = probeLine(10000) + "\n";
    for (std::size_t at = 0; at < line.size(); at += 777) pipe.writeAll(line.substr(at, 777));
  });
  EXPECT_EQ(reader.next()->command, "probe");
  feeder.join();
}

TEST(CommandReader, EndOfInputInsideALineIsAFramingFault) {
  Pipe pipe;
  pipe.writeAll(R"({"command":"probe")");
  pipe.closeWrite();
  CommandReader reader(pipe.read, 4096);
  expectProtocolFailure(reader);
}

TEST(CommandReader, EndOfInputAfterALineFeedEndsCleanly) {
  Pipe pipe;
  pipe.writeAll(R"({"command":"probe","id":"1"})" "\n");
  pipe.closeWrite();
  CommandReader reader(pipe.read, 4096);
  EXPECT_TRUE(reader.next());
  EXPECT_FALSE(reader.next());
}

TEST(CommandReader, CarriageReturnIsKeptAndEmptyLineFails) {
  Pipe pipe;
  // The carriage return reaches the decoder as trailing JSON whitespace. The second line feed
  // leaves an empty line, which is not a JSON value.
  pipe.writeAll(R"({"command":"probe","id":"1"})" "\r\n\n");
  CommandReader reader(pipe.read, 4096);
  EXPECT_EQ(reader.next()->id, "1");
  EXPECT_ANY_THROW(reader.next());
}

TEST(CommandReader, BadJsonIsTheDecodersErrorNotAFramingFault) {
  Pipe pipe;
  pipe.writeAll("{\"command\":1,\"id\":\"1\"}\n");
  CommandReader reader(pipe.read, 4096);
  EXPECT_THROW(reader.next(), WireDecodeError);
}

TEST(CommandReader, ReadErrorIsAFramingFault) {
  CommandReader reader(-1, 4096);
  expectProtocolFailure(reader);
}

TEST(CommandReader, InterruptedReadIsRetried) {
  struct sigaction action {};
  // The handler can be empty but must exist, since by default SIGUSR1 would end the process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked read returns EINTR
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);

  Pipe pipe;
  Pipe started;
  CommandReader reader(pipe.read, 4096);
  std::optional<Command> got;
  std::thread blocked([&] {
    started.writeAll("x");
    got = reader.next();
  });
  char byte;
  // The byte says the thread has started, not that it is already waiting in read. The command is
  // written only after the signal is sent, so until then the read has nothing to return.
  ASSERT_EQ(::read(started.read, &byte, 1), 1);
  pthread_kill(blocked.native_handle(), SIGUSR1);
  pipe.writeAll(R"({"command":"probe","id":"after"})" "\n");
  blocked.join();
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "after");
}

struct Chunked {
  std::size_t chunk;
  std::size_t extra;  // bytes beyond the limit
};

class CommandReaderChunks : public ::testing::TestWithParam<Chunked> {};

// The line arrives through the pipe in pieces of `chunk` bytes; the limit is
// larger than one read, so the line feed comes many reads after the start.
TEST_P(CommandReaderChunks, LimitHoldsWhateverTheChunking) {
  constexpr std::size_t kLimit = 9000;
  Pipe pipe;
  CommandReader reader(pipe.read, kLimit);
  const std::string line = probeLine(kLimit + GetParam().extra) + "\n" + R"({"command":"cancel","id":"next"})" "\n";
  std::thread feeder([&] {
    for (std::size_t at = 0; at < line.size(); at += GetParam().chunk) pipe.writeAll(line.substr(at, GetParam().chunk));
  });
  if (GetParam().extra == 0) {
    const auto first = reader.next();
    ASSERT_TRUE(first);
    // The limit less 27 bytes of fixed text leaves 8973 padding characters.
    EXPECT_EQ(first->id.size(), kLimit - std::string(R"({"command":"probe","id":""})").size());
    EXPECT_EQ(reader.next()->id, "next");
  } else {
    expectProtocolFailure(reader);
  }
  // A refused line leaves at most 34 bytes unread, which fit in the pipe, so the feeder can
  // finish.
  feeder.join();
}

// Sizes around the limit move the line feed across pieces: in pieces of 9001 bytes a line of 9000
// arrives together with its line feed, while with 8999 the line feed comes in the next piece.
INSTANTIATE_TEST_SUITE_P(Table, CommandReaderChunks,
                         ::testing::Values(Chunked{1, 0}, Chunked{1, 1}, Chunked{7, 0}, Chunked{7, 1},
                                           Chunked{4096, 0}, Chunked{4096, 1}, Chunked{8999, 0}, Chunked{9000, 1},
                                           Chunked{9001, 0}, Chunked{9001, 1}, Chunked{20000, 0}, Chunked{20000, 1}),
                         [](const auto& info) {
                           return "chunk" + std::to_string(info.param.chunk) + (info.param.extra ? "_over" : "_at");
                         });

}  // namespace
}  // namespace applefm
