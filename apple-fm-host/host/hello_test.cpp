/*
 * Checks the hello record against a scripted framework, whose answers a test sets, and against the
 * one makeSystemFramework returns in this build.
 */
#include "host/hello.hpp"

#include <gtest/gtest.h>

#include "platform/fake/scripted_framework.hpp"

namespace applefm {
namespace {

TEST(Hello, AvailabilityStrings) {
  EXPECT_EQ(availabilityString(fm::Availability::available), "available");
  EXPECT_EQ(availabilityString(fm::Availability::deviceNotEligible), "deviceNotEligible");
  EXPECT_EQ(availabilityString(fm::Availability::appleIntelligenceNotEnabled), "appleIntelligenceNotEnabled");
  EXPECT_EQ(availabilityString(fm::Availability::modelNotReady), "modelNotReady");
  // The one value whose text differs from its enumerator's name.
  EXPECT_EQ(availabilityString(fm::Availability::unavailableOther), "unavailable");
}

TEST(Hello, ContextSizeComesFromTheModelOnlyOnNewSystems) {
  fm::fake::Script script;
  script.contextSize = 8192;
  script.osVersion = "Version 26.4";
  EXPECT_EQ(makeHello(fm::fake::ScriptedFramework(script)).contextSize, 8192);
  // The scripted size is still 8192, so 4096 can only come from the fallback for older systems.
  // The version text passes through unchanged in both cases.
  script.osAtLeast26_4 = false;
  const Hello older = makeHello(fm::fake::ScriptedFramework(script));
  EXPECT_EQ(older.contextSize, 4096);
  EXPECT_EQ(older.osVersion, "Version 26.4");
}

TEST(Hello, StandInReportsTheModelUnavailable) {
  const auto system = fm::makeSystemFramework();
  const Hello hello = makeHello(*system);
  EXPECT_EQ(hello.availability, "unavailable");
  EXPECT_EQ(hello.contextSize, 4096);
}

}  // namespace
}  // namespace applefm
