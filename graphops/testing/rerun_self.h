#pragma once
// Test support: the test binary run again as a fresh process on a gtest filter with
// extra environment, for settings a process reads only once.

#include <string>
#include <utility>
#include <vector>

namespace vxg_test {

// Exit status of the re-run (128 + signal when killed, -1 when it could not start);
// output receives its standard output and error.
int rerun_self(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env,
               std::string* output);

// Whether this process is such a re-run (VXG_TEST_RERUN is set).
bool is_rerun();

}  // namespace vxg_test
