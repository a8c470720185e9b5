/*
 * Runs a test body in a child process after swapping the backend in the first device state for
 * that of a fake GPU.
 */
#include "testing/fake_gpu_rank.h"

#include "graphops.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/test_backend.h"

namespace vxg_test {

int on_fake_gpu(const std::function<int(FakeGpuDevice&)>& body, const FakeGpuSpec& spec) {
    return run_in_child([&] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 90;
        FakeGpuDevice& gpu = FakeGpuDevice::create(spec);
        vxg::DeviceState& st = vxg::g_device_states[0];
        // The state's earlier backend is freed before the pointer to it is overwritten.
        ggml_backend_free(st.backend);
        st.backend = gpu.make_backend();
        if (!st.backend) return 91;
        const int r = body(gpu);
        VXGgml_ClearHostBufferCache();
        return r;
    });
}

}  // namespace vxg_test
