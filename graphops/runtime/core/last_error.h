#pragma once
// The calling thread's last error and the ggml error text appended to it.

#include <string>

namespace vxg {

void set_last_error(const std::string& message);
void clear_last_error();
// Prints a loader's refusal to standard error and stores it as the last error.
void report_load_refusal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vxg
