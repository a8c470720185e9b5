/*
 * Covers the orders in which a handle and its results can meet: handle first, result first, and
 * all at once from three threads. What the future yields tells which result won.
 */
#include "capture/pending_tool_call.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace applefm {
namespace {

TEST(PendingToolCall, ParkedHandleIsResumedByTheFirstFinish) {
  PendingToolCall pending;
  PendingToolCall::Handle handle;
  auto settled = handle.get_future();
  EXPECT_TRUE(pending.install(std::move(handle)));
  pending.finish(std::string("first"));
  pending.finish(std::make_exception_ptr(std::runtime_error("late")));
  EXPECT_EQ(settled.get(), "first");
}

TEST(PendingToolCall, ResultBeforeInstallResumesAtOnce) {
  PendingToolCall pending;
  pending.finish(std::make_exception_ptr(std::runtime_error("cancelled")));
  PendingToolCall::Handle handle;
  auto settled = handle.get_future();
  EXPECT_FALSE(pending.install(std::move(handle)));
  EXPECT_THROW(settled.get(), std::runtime_error);
}

TEST(PendingToolCall, RacingFinishesResumeExactlyOnce) {
  // Thread timing varies, so the race is repeated to meet more than one interleaving.
  for (int round = 0; round < 200; ++round) {
    PendingToolCall pending;
    PendingToolCall::Handle handle;
    auto settled = handle.get_future();
    std::thread a([&] { pending.finish(std::string("a")); });
    // Depending on timing this parks the handle or resumes it at once with the stored result;
    // either way the future is settled once.
    std::thread b([&] { pending.install(std::move(handle)); });
    std::thread c([&] { pending.finish(std::string("c")); });
    a.join();
    b.join();
    c.join();
    const std::string got = settled.get();  // a second resume would have thrown future_error
    EXPECT_TRUE(got == "a" || got == "c");
  }
}

}  // namespace
}  // namespace applefm
