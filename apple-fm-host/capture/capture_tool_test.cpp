/*
 * Runs whole tool calls against an operation and checks the error each call ends with and what is
 * left in the operation, its task or both. The fixture's session already shows the turn, so a call
 * finds its place there by generation id alone.
 */
#include "capture/capture_tool.hpp"

#include <gtest/gtest.h>

#include "capture/capture_fixture.hpp"
#include "framing/host_failure.hpp"

namespace applefm {
namespace {

using testing::arguments;
using testing::CaptureFixture;
using testing::turn;

std::shared_ptr<CaptureTool> toolFor(const CaptureFixture& fixture, const std::string& name) {
  return std::make_shared<CaptureTool>(name, "", fm::GenerationSchema{}, fixture.operation,
                                       std::set<std::string>{"t", "u"});
}

TEST(CaptureTool, SuccessfulCaptureEndsTheCallWithCancellation) {
  CaptureFixture fixture({{turn({{"c1", "t", arguments("g1")}})}});
  EXPECT_THROW(toolFor(fixture, "t")->call(arguments("g1"), *fixture.task), fm::CancellationError);
  fixture.operation->withLock([](Operation::State& state) {
    EXPECT_TRUE(state.batch);
    EXPECT_FALSE(state.failure);
  });
}

// The cancelled task settles the pending call before the handle is installed, so install returns
// false and the capture is skipped, which the empty seen set proves.
TEST(CaptureTool, CallAfterCancellationDoesNotCapture) {
  CaptureFixture fixture({{turn({{"c1", "t", arguments("g1")}})}});
  fixture.task->cancel();
  EXPECT_THROW(toolFor(fixture, "t")->call(arguments("g1"), *fixture.task), fm::CancellationError);
  fixture.operation->withLock([](Operation::State& state) {
    EXPECT_FALSE(state.batch);
    EXPECT_TRUE(state.seen.empty());
  });
}

TEST(CaptureTool, FailedCaptureRecordsAProtocolFailureAndCancels) {
  // Tool v is outside the names t and u, so the whole turn is refused even though c1 itself is
  // valid.
  CaptureFixture fixture({{turn({{"c1", "t", arguments("g1")}, {"c2", "v", arguments("g2")}})}});
  EXPECT_THROW(toolFor(fixture, "t")->call(arguments("g1"), *fixture.task), HostFailure);
  EXPECT_TRUE(fixture.task->isCancelled());
  fixture.operation->withLock([](Operation::State& state) {
    EXPECT_EQ(state.failure, "protocol_failure");
    EXPECT_FALSE(state.batch);
  });
}

TEST(CaptureTool, CaptureAfterTheTerminalEventRecordsNoFailure) {
  CaptureFixture fixture({{turn({{"c1", "t", arguments("g1")}})}});
  // With the run terminal, capture throws and failAndCancel returns before changing anything, so
  // the call still ends with the capture's error.
  fixture.operation->withLock([](Operation::State& state) {
    state.terminal = true;
    state.task.reset();
  });
  EXPECT_THROW(toolFor(fixture, "t")->call(arguments("g1"), *fixture.task), HostFailure);
  fixture.operation->withLock([](Operation::State& state) { EXPECT_FALSE(state.failure); });
  EXPECT_FALSE(fixture.task->isCancelled());
}

}  // namespace
}  // namespace applefm
