/*
 * Counts matches of the build line in the stderr captured while the callback runs with tracing
 * switched on, then unsets the trace variable, whatever it held before.
 */
#include "testing/qi21_graph_builds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vxg_test {

int qi21_builds_during(const std::function<void()>& fn) {
    setenv("VX_QWEN21_GRAPH_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    fn();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VX_QWEN21_GRAPH_TRACE");
    int n = 0;
    const char* what = "[qwen21-graph] build";
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
}

}  // namespace vxg_test
