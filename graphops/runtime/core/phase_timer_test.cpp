// The phase timer and its report line.
#include "runtime/core/phase_timer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Phase timing is read once per process; this binary runs with it on.
const bool kTimingOn = (setenv("VX_GGML_PHASE_TIMING", "1", 1), true);

// Sends the line to a temporary file and reads it back, so the format can be checked without
// capturing standard output.
std::string report(const char* label, const char* const* names, const double* values, int count) {
    std::FILE* f = std::tmpfile();
    vxg::write_phase_report(f, label, names, values, count);
    // The stream was just written, so it must be repositioned before it is read.
    std::rewind(f);
    std::string s;
    // c is an int so that EOF stays distinct from every byte value.
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    std::fclose(f);
    return s;
}

TEST(PhaseTimerTest, ReportLineFormat) {
    const char* names[] = {"upload", "compute"};
    const double values[] = {1.5, 2.25};
    EXPECT_EQ(report("decode", names, values, 2), "[phase] decode total=3.75ms upload=1.50 compute=2.25\n");
    // A null label prints as "kernel", and a count of 1 keeps the second value out of both the
    // list and the total.
    EXPECT_EQ(report(nullptr, names, values, 1), "[phase] kernel total=1.50ms upload=1.50\n");
    const std::string long_name(100, 'x');
    const char* long_names[] = {long_name.c_str()};
    const std::string line = report("l", long_names, values, 1);
    EXPECT_EQ(line, "[phase] l total=1.50ms " + std::string(62, 'x') + "\n");  // " " + 62 = 63 characters
}

TEST(PhaseTimerTest, ThirteenMarksReportTheFirstTwelve) {
    // The setting is cached at its first use, so the variable must already be set when this call
    // is made.
    ASSERT_TRUE(kTimingOn && vxg::phase_timing_enabled());
    testing::internal::CaptureStdout();
    {
        // The inner scope ends the timer, whose destructor writes the line before the capture is
        // read.
        vxg::PhaseTimer timer("steps");
        static const char* const names[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6",
                                            "p7", "p8", "p9", "p10", "p11", "p12"};
        for (const char* n : names) timer.mark(n);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix. Measured times vary, so only the fixed parts of
    // the line are compared.
    EXPECT_EQ(out.rfind("[phase] steps total=", 0), 0u) << out;
    // p11 is the twelfth name and the last one kept; p12 is the thirteenth and must be missing.
    EXPECT_NE(out.find(" p11="), std::string::npos) << out;
    EXPECT_EQ(out.find(" p12="), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
}

// Timing is on in this binary, so the silence comes from the destructor's check for a zero count.
TEST(PhaseTimerTest, TimerWithoutMarksReportsNothing) {
    testing::internal::CaptureStdout();
    { vxg::PhaseTimer timer("idle"); }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
