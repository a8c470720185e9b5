#pragma once
// Test support: what a piece of code writes to standard output or standard error.

#include <cstdio>
#include <functional>
#include <string>

namespace vxg_test {

// Runs body with stream (stdout or stderr) sent to a temporary file; returns its text.
std::string capture_output(std::FILE* stream, const std::function<void()>& body);

}  // namespace vxg_test
