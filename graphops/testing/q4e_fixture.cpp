/*
 * Resets the FFN cache, frees the buffers of kept states and empties their table before the base
 * fixture tears down.
 */
#include "testing/q4e_fixture.h"

#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_devs.h"

namespace vxg_test {

void Q4eBackendTest::TearDown() {
    VXGgml_Qwen4ExpResetFfnCache();
    for (auto& [holder, e] : vxg::q4e::q4e_dev().states)
        if (e.buffer) ggml_backend_buffer_free(e.buffer);
    vxg::q4e::q4e_dev().states.clear();
    BackendTest::TearDown();
}

}  // namespace vxg_test
