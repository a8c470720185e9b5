#pragma once
// Test support: code expected to end the process (a ggml assertion), run in a forked
// child with its standard error kept.

#include <functional>
#include <string>

namespace vxg_test {

struct ChildEnd {
    int status = -1;  // as run_in_child: exit code, or 128 + signal
    std::string stderr_text;
};

// Runs body in a child (same rule as run_in_child: before any backend exists); a body
// that returns exits with 0.
ChildEnd run_expecting_abort(const std::function<void()>& body);

// Expects body to end its child through abort with text in its standard error.
void expect_abort_with(const std::function<void()>& body, const std::string& text);

}  // namespace vxg_test
