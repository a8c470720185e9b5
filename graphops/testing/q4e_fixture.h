#pragma once
// The fixture of tests of the Qwen4 experimental entry points: every kept graph and
// resident state goes with the test, since a later test's buffers may reuse the addresses
// that key them.

#include "testing/test_backend.h"

namespace vxg_test {

class Q4eBackendTest : public BackendTest {
protected:
    void TearDown() override;
};

}  // namespace vxg_test
