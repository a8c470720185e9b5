/*
 * Checks the operation without the tool around it: how a turn is found or refused, what a capture
 * leaves in the state, and how install, failures and host cancellation treat a run that is already
 * decided. Transcripts are built by hand, with a generation id such as g1 tying an argument to its
 * call. State is prepared and inspected through withLock, which lets a test set up a situation
 * such as a terminal run directly.
 */
#include "capture/operation.hpp"

#include <gtest/gtest.h>

#include "capture/capture_fixture.hpp"
#include "framing/host_failure.hpp"

namespace applefm {
namespace {

using fm::Transcript;
using testing::arguments;
using testing::CaptureFixture;
using testing::turn;

const std::set<std::string> kNames{"t", "u"};

// One refusal: batch must reject argument against transcript, and name becomes the last part of
// the test's name.
struct BatchCase {
  const char* name;
  Transcript transcript;
  fm::GeneratedContent argument;
};

class BatchRefusal : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchRefusal, IsAProtocolFailure) {
  try {
    Operation::batch(GetParam().transcript, GetParam().argument, kNames);
    FAIL() << "batch computed";
  } catch (const HostFailure& failure) {
    EXPECT_EQ(failure.code, "protocol_failure");
  }
}

// Each row breaks one rule of batch and keeps the others, so a refusal can be traced to that rule.
// In repeated_call_id, for instance, g1 matches only the first call, but the second has the same
// id c1. In unknown_tool and incomplete_arguments the fault lies in c2 while the argument belongs
// to c1, which shows that the whole turn is checked.
INSTANTIATE_TEST_SUITE_P(
    Table, BatchRefusal,
    ::testing::Values(
        BatchCase{"no_generation_id", {{turn({{"c1", "t", arguments("g1")}})}},
                  fm::GeneratedContent(nlohmann::ordered_json::object(), std::nullopt, true)},
        BatchCase{"in_no_turn", {{turn({{"c1", "t", arguments("g1")}})}}, arguments("g2")},
        BatchCase{"in_two_turns", {{turn({{"c1", "t", arguments("g1")}}), turn({{"c2", "t", arguments("g1")}})}},
                  arguments("g1")},
        BatchCase{"twice_in_one_turn", {{turn({{"c1", "t", arguments("g1")}, {"c2", "t", arguments("g1")}})}},
                  arguments("g1")},
        BatchCase{"repeated_call_id", {{turn({{"c1", "t", arguments("g1")}, {"c1", "u", arguments("g2")}})}},
                  arguments("g1")},
        BatchCase{"already_answered",
                  {{Transcript::ToolOutput{"c2", "u", {}}, turn({{"c1", "t", arguments("g1")}, {"c2", "u", arguments("g2")}})}},
                  arguments("g1")},
        BatchCase{"empty_call_id", {{turn({{"", "t", arguments("g1")}})}}, arguments("g1")},
        BatchCase{"unknown_tool", {{turn({{"c1", "t", arguments("g1")}, {"c2", "v", arguments("g2")}})}},
                  arguments("g1")},
        BatchCase{"incomplete_arguments", {{turn({{"c1", "t", arguments("g1")}, {"c2", "u", arguments("g2", false)}})}},
                  arguments("g1")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OperationBatch, ListsTheWholeTurnInOrder) {
  const Transcript transcript{{turn({{"c0", "t", arguments("g0")}}), Transcript::ToolOutput{"c0", "t", {}},
                               turn({{"c1", "u", arguments("g1")}, {"c2", "t", arguments("g2")}})}};
  // Asking with g2, the second call, still yields c1 first. The earlier turn, already answered
  // through c0, neither blocks the batch nor appears in it.
  const auto batch = Operation::batch(transcript, arguments("g2"), kNames);
  EXPECT_EQ(batch, (std::vector<WireCall>{{"c1", "u", R"({"for":"g1"})"}, {"c2", "t", R"({"for":"g2"})"}}));
}

TEST(OperationCapture, OneCallRecordsTheBatchAndCancelsTheTask) {
  CaptureFixture fixture({{turn({{"c1", "t", arguments("g1")}})}});
  fixture.operation->capture(arguments("g1"), kNames);
  EXPECT_TRUE(fixture.task->isCancelled());
  fixture.operation->withLock([](Operation::State& state) {
    EXPECT_EQ(state.seen, std::set<std::string>{"c1"});
    ASSERT_TRUE(state.batch);
    EXPECT_EQ(state.batch->size(), 1u);
  });
}

TEST(OperationCapture, BothCallsOfATurnCaptureInEitherOrder) {
  for (const bool reversed : {false, true}) {
    CaptureFixture fixture({{turn({{"c1", "t", arguments("g1")}, {"c2", "u", arguments("g2")}})}});
    // The first capture cancels the task, yet the other call must still be accepted, with the same
    // batch in transcript order.
    fixture.operation->capture(arguments(reversed ? "g2" : "g1"), kNames);
    fixture.operation->capture(arguments(reversed ? "g1" : "g2"), kNames);
    fixture.operation->withLock([](Operation::State& state) {
      EXPECT_EQ(state.seen, (std::set<std::string>{"c1", "c2"}));
      ASSERT_TRUE(state.batch);
      EXPECT_EQ(state.batch->at(0).id, "c1");
      EXPECT_EQ(state.batch->at(1).id, "c2");
    });
  }
}

TEST(OperationCapture, RefusalsLeaveTheBatchAlone) {
  CaptureFixture fixture({{turn({{"c1", "t", arguments("g1")}})}});
  fixture.operation->capture(arguments("g1"), kNames);
  EXPECT_THROW(fixture.operation->capture(arguments("g1"), kNames), HostFailure);  // same call twice

  // Without a session the capture is refused before any state changes, so the task stays
  // uncancelled.
  CaptureFixture no_session({});
  no_session.operation->withLock([](Operation::State& state) { state.session.reset(); });
  EXPECT_THROW(no_session.operation->capture(arguments("g1"), kNames), HostFailure);
  EXPECT_FALSE(no_session.task->isCancelled());

  // Here the turn itself is valid and only the terminal flag causes the refusal.
  CaptureFixture decided({{turn({{"c1", "t", arguments("g1")}})}});
  decided.operation->withLock([](Operation::State& state) { state.terminal = true; });
  EXPECT_THROW(decided.operation->capture(arguments("g1"), kNames), HostFailure);
  decided.operation->withLock([](Operation::State& state) { EXPECT_FALSE(state.batch); });
}

TEST(OperationCapture, ADifferentBatchFromALaterCaptureIsRefused) {
  CaptureFixture fixture({{turn({{"c1", "t", arguments("g1")}})}});
  // Plants a batch that this transcript cannot produce, standing for an earlier capture that saw
  // something else.
  fixture.operation->withLock([](Operation::State& state) {
    state.batch = std::vector<WireCall>{{"other", "t", "{}"}};
  });
  EXPECT_THROW(fixture.operation->capture(arguments("g1"), kNames), HostFailure);
}

TEST(OperationInstall, CancelsWhenTheRunIsAlreadyDecidedOrInterrupted) {
  // Three reasons to cancel at once while the run is not terminal. The empty batch counts too,
  // because install asks whether a batch is present and not whether it holds calls.
  const std::vector<std::function<void(Operation::State&)>> earlier = {
      [](Operation::State& s) { s.batch = std::vector<WireCall>{}; },
      [](Operation::State& s) { s.hostCancelled = true; },
      [](Operation::State& s) { s.failure = "protocol_failure"; }};
  for (const auto& change : earlier) {
    Operation operation;
    operation.withLock(change);
    auto task = std::make_shared<fm::Task>();
    operation.install(task);
    EXPECT_TRUE(task->isCancelled());
    operation.withLock([&](Operation::State& state) { EXPECT_EQ(state.task, task); });
  }
  Operation terminal;
  terminal.withLock([](Operation::State& s) { s.terminal = true; });
  auto task = std::make_shared<fm::Task>();
  terminal.install(task);
  EXPECT_TRUE(task->isCancelled());
  // A terminal run cancels the task without keeping it.
  terminal.withLock([](Operation::State& state) { EXPECT_FALSE(state.task); });

  Operation fresh;
  auto quiet = std::make_shared<fm::Task>();
  fresh.install(quiet);
  EXPECT_FALSE(quiet->isCancelled());
}

TEST(OperationInterrupts, HostCancelAndFailureChangeNothingOnceTerminal) {
  Operation operation;
  auto task = std::make_shared<fm::Task>();
  operation.install(task);
  operation.failAndCancel("protocol_failure");
  operation.hostCancel();
  EXPECT_TRUE(task->isCancelled());
  operation.withLock([](Operation::State& s) {
    // The two interrupts are recorded side by side; the later host cancellation does not clear the
    // failure.
    EXPECT_TRUE(s.hostCancelled);
    EXPECT_EQ(s.failure, "protocol_failure");
    // Back to an empty state apart from terminal, so a flag found below could come only from the
    // two calls that follow.
    s = Operation::State{};
    s.terminal = true;
  });
  operation.hostCancel();
  operation.failAndCancel("protocol_failure");
  operation.withLock([](Operation::State& s) {
    EXPECT_FALSE(s.hostCancelled);
    EXPECT_FALSE(s.failure);
  });
}

}  // namespace
}  // namespace applefm
