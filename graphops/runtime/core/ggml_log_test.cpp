// ggml's log lines, the error and failure logs and how they reach the last error.
#include "runtime/core/ggml_log.h"

#include <gtest/gtest.h>

#include <string>

#include "graphops.h"
#include "runtime/graph/compute.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"

namespace {

class GgmlLogTest : public ::testing::Test {
protected:
    void SetUp() override { reset_logs(); }
    void TearDown() override { reset_logs(); }
    static void reset_logs() {
        std::lock_guard<std::mutex> lock(vxg::g_ggml_error_log_mutex);
        vxg::g_ggml_error_log.clear();
        vxg::g_ggml_failure_log.clear();
        vxg::g_ggml_error_log_dirty = false;
        vxg::g_backend_compute_failed = false;
        vxg::g_last_error.clear();
    }
    static void error(const char* text) { vxg::filtered_ggml_log(GGML_LOG_LEVEL_ERROR, text, nullptr); }
};

TEST_F(GgmlLogTest, ErrorLinesAreJoinedWithoutLineBreaks) {
    const int64_t before = vxg::g_ggml_error_count.load();
    testing::internal::CaptureStderr();
    error("first failure\n");
    error("second\r\n");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "first failure\nsecond\r\n");  // printed unchanged
    EXPECT_EQ(vxg::g_ggml_error_log, "first failure | second");
    EXPECT_EQ(vxg::g_ggml_failure_log, "first failure | second");
    EXPECT_EQ(vxg::g_ggml_error_count.load(), before + 2);
    // Outside a compute the failure flag stays clear.
    EXPECT_FALSE(vxg::g_backend_compute_failed.load());

    vxg::set_last_error("Op failed.");
    EXPECT_EQ(vxg::g_last_error, "Op failed. ggml: first failure | second");
    // Setting an error leaves the log; clearing empties it but not the failure log.
    EXPECT_EQ(vxg::g_ggml_error_log, "first failure | second");
    vxg::clear_last_error();
    EXPECT_EQ(vxg::g_ggml_error_log, "");
    EXPECT_EQ(std::string(VXGgml_GetBackendFailureText()), "first failure | second");
    vxg::set_last_error("Later.");
    EXPECT_EQ(vxg::g_last_error, "Later.");
}

TEST_F(GgmlLogTest, LineBreaksOnlyArePrintedButNotCounted) {
    const int64_t before = vxg::g_ggml_error_count.load();
    testing::internal::CaptureStderr();
    error("\n\r\n");
    vxg::filtered_ggml_log(GGML_LOG_LEVEL_ERROR, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n\r\n");
    EXPECT_EQ(vxg::g_ggml_error_count.load(), before);
    EXPECT_EQ(vxg::g_ggml_error_log, "");
}

TEST_F(GgmlLogTest, LevelsOtherThanErrorAreOnlyPrinted) {
    testing::internal::CaptureStderr();
    vxg::filtered_ggml_log(GGML_LOG_LEVEL_INFO, "info line\n", nullptr);
    vxg::filtered_ggml_log(GGML_LOG_LEVEL_WARN, "warn line\n", nullptr);
    vxg::filtered_ggml_log(GGML_LOG_LEVEL_DEBUG, "debug line\n", nullptr);  // VX_GGML_LOG_DEBUG unset
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "info line\nwarn line\n");
    EXPECT_EQ(vxg::g_ggml_error_log, "");
}

TEST_F(GgmlLogTest, LogStopsGrowingAfterTheLimit) {
    const std::string line(300, 'x');
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) error(line.c_str());
    testing::internal::GetCapturedStderr();
    // The limit is tested before appending, so the log can pass 1024 by one line.
    EXPECT_EQ(vxg::g_ggml_error_log.size(), 4 * 300 + 3 * 3);
    EXPECT_EQ(vxg::g_ggml_failure_log.size(), 4 * 300 + 3 * 3);
}

TEST_F(GgmlLogTest, ErrorsDuringACheckedWaitSetTheFailureFlag) {
    testing::internal::CaptureStderr();
    {
        vxg::ErrorCountCheck check;
        error("kernel failed");
        EXPECT_TRUE(check.errors_logged());
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vxg::g_backend_compute_failed.load());
    EXPECT_EQ(VXGgml_HasBackendFailure(), 1);
}

TEST_F(GgmlLogTest, LoadRefusalPrintsAndStores) {
    struct Case {
        std::string message;
        std::string printed;
        std::string stored;
    };
    const std::string long_text(2000, 'y');
    const Case cases[] = {
        {"refused", "refused\n", "refused"},
        {"refused\r\n\n", "refused\r\n\n", "refused"},
        {long_text, long_text + "\n", long_text},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        vxg::report_load_refusal("%s", c.message.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(vxg::g_last_error, c.stored);
    }
    testing::internal::CaptureStderr();
    vxg::report_load_refusal("model %s has %d layers", "m.gguf", 12);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vxg::g_last_error, "model m.gguf has 12 layers");
}

TEST_F(GgmlLogTest, RefusalCarriesPendingGgmlErrors) {
    testing::internal::CaptureStderr();
    error("bad tensor");
    vxg::report_load_refusal("load refused");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vxg::g_last_error, "load refused ggml: bad tensor");
}

}  // namespace
