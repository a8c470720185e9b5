#pragma once
// A GPU device that exists only in tests: it registers in ggml's device registry under a
// registry and device name of the test's choice ("CUDA", "ROCm", "MTL", ...), reports the
// free and total memory the test sets, offers events or not, refuses chosen operators and
// can fail its next compute. Its buffers are host memory presented as device memory
// (never host, so data moves through set/get as on a GPU), and its backends compute on an
// inner CPU backend.
//
// ggml cannot unregister a device, so a registered device lives for the rest of the
// process: tests that register one run in a forked child (vxg_test::run_in_child).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "ggml-backend-impl.h"
#include "ggml-backend.h"

namespace vxg_test {

struct FakeGpuSpec {
    std::string registry = "CUDA";  // name of the device's registry
    std::string name = "CUDA0";     // device name
    std::string description = "Fake GPU";
    size_t free_bytes = size_t(8) << 30;
    size_t total_bytes = size_t(16) << 30;
    bool events = true;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
};

class FakeGpuDevice {
public:
    // A new device of its registry (one registry per name, shared by its devices), kept
    // for the life of the process. Not yet visible to ggml's enumeration.
    static FakeGpuDevice& create(const FakeGpuSpec& spec);

    // Adds the registry (once) and the device to ggml's registry.
    void register_in_ggml();

    ggml_backend_dev_t device() { return &device_; }
    ggml_backend_reg_t registry() { return reg_; }
    ggml_backend_buffer_type_t buffer_type() { return &buft_; }
    // A backend of this device (ggml_backend_dev_init); free it with ggml_backend_free.
    ggml_backend_t make_backend();

    void set_memory(size_t free_bytes, size_t total_bytes);
    void refuse_op(enum ggml_op op);
    // The graph-optimize hook of the backends made after this call; without one they
    // offer none.
    using GraphOptimizeHook = std::function<void(ggml_cgraph*, ggml_backend_graph_optimize_params*)>;
    void set_graph_optimize(GraphOptimizeHook hook);
    // The next graph compute of any of its backends fails (once).
    void fail_next_compute() { fail_compute_after(0); }
    // The graph compute that follows n successful ones fails (once).
    void fail_compute_after(int64_t n) { fail_in_ = n; }
    // Buffers that would take the live bytes past budget are refused (null).
    void set_alloc_budget(size_t budget) { budget_ = budget; }
    // Every backend init of the device fails while on.
    void fail_init(bool on) { fail_init_ = on; }

    // The registry's optional collective: "ggml_backend_comm_init", "_free" and
    // "_allreduce_tensor" procedures whose all-reduce sums F32 tensors in place. Off by
    // default; fail_next_allreduce makes the next all-reduce return false (once).
    void offer_comm(bool on);
    void fail_next_allreduce();
    int64_t comm_inits() const;
    int64_t comm_frees() const;
    int64_t allreduces() const;

    // What the device was given: bytes of its live buffers and the most at once, buffers
    // made, graphs computed, events made and recorded.
    size_t live_bytes() const { return live_bytes_.load(); }
    size_t peak_bytes() const { return peak_bytes_.load(); }
    int64_t buffers_made() const { return buffers_made_.load(); }
    int64_t computes() const { return computes_.load(); }
    int64_t events_made() const { return events_made_.load(); }
    int64_t events_recorded() const { return events_recorded_.load(); }

    const FakeGpuSpec& spec() const { return spec_; }

    FakeGpuDevice(const FakeGpuDevice&) = delete;
    FakeGpuDevice& operator=(const FakeGpuDevice&) = delete;

private:
    struct Backend;
    friend struct FakeGpuCallbacks;

    explicit FakeGpuDevice(const FakeGpuSpec& spec, ggml_backend_reg_t reg);

    FakeGpuSpec spec_;
    ggml_backend_reg_t reg_;
    ggml_backend_device device_{};
    ggml_backend_buffer_type buft_{};
    ggml_guid guid_{};
    std::string buft_name_;
    mutable std::mutex mutex_;
    std::set<int> refused_ops_;
    GraphOptimizeHook graph_optimize_;
    std::atomic<int64_t> fail_in_{-1};  // computes left before the failing one; -1 none
    std::atomic<size_t> budget_{SIZE_MAX};
    std::atomic<bool> fail_init_{false};
    std::atomic<bool> registered_{false};
    std::atomic<size_t> live_bytes_{0};
    std::atomic<size_t> peak_bytes_{0};
    std::atomic<int64_t> buffers_made_{0};
    std::atomic<int64_t> computes_{0};
    std::atomic<int64_t> events_made_{0};
    std::atomic<int64_t> events_recorded_{0};
};

}  // namespace vxg_test
