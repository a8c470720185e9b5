/*
 * Copies ggml's CPU backend, device and buffer type by value and swaps a few callbacks in the
 * copies, so other work still runs the CPU code. Those callbacks carry no instance pointer and
 * find the object through current_, which the constructor sets and the destructor clears.
 */
#include "testing/fake_backend.h"

#include "ggml-cpu.h"

namespace vxg_test {

FakeCpuBackend* FakeCpuBackend::current_ = nullptr;

FakeCpuBackend::FakeCpuBackend() : cpu_(ggml_backend_cpu_init()) {
    current_ = this;
    backend_ = *cpu_;
    device_ = *cpu_->device;
    device_.iface.get_buffer_type = device_buffer_type;
    backend_.device = &device_;
    backend_.iface.graph_optimize = nullptr;
    buft_ = *ggml_backend_cpu_buffer_type();
    buft_.device = &device_;
    max_size_ = ggml_backend_buft_get_max_size(ggml_backend_cpu_buffer_type());
    buft_.iface.get_max_size = get_max_size;
    buft_.iface.alloc_buffer = alloc_buffer;
}

FakeCpuBackend::~FakeCpuBackend() {
    // backend_ is a copy sharing cpu_'s context, so cpu_ alone is freed and the pointer from get()
    // must not be.
    ggml_backend_free(cpu_);
    current_ = nullptr;
}

void FakeCpuBackend::set_optimize_hook(OptimizeHook hook) {
    hook_ = std::move(hook);
    backend_.iface.graph_optimize = hook_ ? optimize : nullptr;
}

size_t FakeCpuBackend::get_max_size(ggml_backend_buffer_type_t) { return current_->max_size_; }

ggml_backend_buffer_t FakeCpuBackend::alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    if (current_->fail_alloc_) return nullptr;
    // Passing buft rather than the CPU type makes the buffer report this fake type.
    ggml_backend_buffer_t b = ggml_backend_cpu_buffer_type()->iface.alloc_buffer(buft, size);
    if (b) b->iface.init_tensor = init_tensor;
    return b;
}

ggml_status FakeCpuBackend::init_tensor(ggml_backend_buffer_t, ggml_tensor*) {
    FakeCpuBackend* self = current_;
    ++self->init_calls_;
    // With fail_init_at_ = 3, calls 1 and 2 succeed, call 3 fails and call 4 succeeds again.
    return self->fail_init_at_ > 0 && self->init_calls_ == self->fail_init_at_ ? GGML_STATUS_FAILED
                                                                                : GGML_STATUS_SUCCESS;
}

ggml_backend_buffer_type_t FakeCpuBackend::device_buffer_type(ggml_backend_dev_t) { return &current_->buft_; }

void FakeCpuBackend::optimize(ggml_backend_t, ggml_cgraph* graph, ggml_backend_graph_optimize_params* params) {
    current_->hook_(graph, params);
}

}  // namespace vxg_test
