#pragma once
// A CPU backend in different clothes, for paths real backends do not take on demand: a
// buffer type with a chosen maximum size or failing allocations, buffers whose tensor
// set-up fails at a chosen call, and a graph-optimisation hook written by the test.
// One instance at a time.

#include <cstddef>
#include <functional>

#include "ggml-backend-impl.h"
#include "ggml-backend.h"

namespace vxg_test {

class FakeCpuBackend {
public:
    using OptimizeHook = std::function<void(ggml_cgraph*, ggml_backend_graph_optimize_params*)>;

    FakeCpuBackend();
    ~FakeCpuBackend();
    FakeCpuBackend(const FakeCpuBackend&) = delete;
    FakeCpuBackend& operator=(const FakeCpuBackend&) = delete;

    ggml_backend_t get() { return &backend_; }
    ggml_backend_buffer_type_t buffer_type() { return &buft_; }

    void set_max_size(size_t bytes) { max_size_ = bytes; }
    void set_fail_allocations(bool fail) { fail_alloc_ = fail; }
    // Tensor set-up in buffers of this type fails at the n-th call (1-based; 0 never).
    void set_fail_init_tensor_at(int n) {
        fail_init_at_ = n;
        init_calls_ = 0;
    }
    // With a hook the backend offers graph optimisation; without, it does not.
    void set_optimize_hook(OptimizeHook hook);

private:
    static FakeCpuBackend* current_;
    static size_t get_max_size(ggml_backend_buffer_type_t);
    static ggml_backend_buffer_t alloc_buffer(ggml_backend_buffer_type_t, size_t);
    static ggml_status init_tensor(ggml_backend_buffer_t, ggml_tensor*);
    static ggml_backend_buffer_type_t device_buffer_type(ggml_backend_dev_t);
    static void optimize(ggml_backend_t, ggml_cgraph*, ggml_backend_graph_optimize_params*);

    ggml_backend_t cpu_;
    ggml_backend backend_;
    ggml_backend_device device_;
    ggml_backend_buffer_type buft_;
    size_t max_size_;
    bool fail_alloc_ = false;
    int fail_init_at_ = 0;
    int init_calls_ = 0;
    OptimizeHook hook_;
};

}  // namespace vxg_test
