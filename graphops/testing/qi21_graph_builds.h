#pragma once
// Test support: how many Qwen-Image 2.1 graphs a piece of code builds.

#include <functional>

namespace vxg_test {

// The number of graphs built while fn ran (counted from the graph trace, on for the call).
int qi21_builds_during(const std::function<void()>& fn);

}  // namespace vxg_test
