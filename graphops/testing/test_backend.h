#pragma once
// Test support: which backend type this test process runs under, and child processes
// for cases that need the library's process state fresh.

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vxg_test {

// VXG_TEST_BACKEND (1 Metal, 2 CPU); CPU when unset.
int backend_type();
const char* backend_label();

// Creates the process backend of the test's type (the first backend call fixes it).
bool ensure_test_backend();

// Runs fn in a forked child and returns its exit status (or 128 + signal). The child
// must be forked before this process created a backend or any thread.
int run_in_child(const std::function<int()>& fn);

// A fixture whose tests need the process backend.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override;
    // A test's caller memory is freed when it ends, and a later test may get the same
    // addresses: the device copies keyed by them go with the test.
    void TearDown() override;
};

}  // namespace vxg_test
