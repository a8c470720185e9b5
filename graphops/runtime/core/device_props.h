#pragma once
// Per-device facts behind the zero-copy rule: only a device that is not a GPU reads
// caller memory in place; a GPU may still wrap weights where the caller asks for it.

#include <cstddef>
#include <cstdint>

#include "ggml-backend.h"

namespace vxg {

struct DeviceStaticProps {
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_CPU;
    bool buffer_from_host_ptr = false;
};

// Queried once per device and kept for the process.
DeviceStaticProps get_device_static_props(ggml_backend_dev_t device);

bool device_is_gpu(ggml_backend_dev_t device);

// False for null; true for alignment 0 or 1.
bool is_pointer_aligned(const void* pointer, size_t alignment);

// The alignment of the device's buffer type; 16,384 without device or buffer type.
size_t get_host_ptr_alignment(ggml_backend_t backend, ggml_backend_dev_t device);

// Operands: zero-copy only on a non-GPU device that wraps host memory at this alignment.
bool can_use_host_ptr_buffer(ggml_backend_t backend, ggml_backend_dev_t device, const void* pointer, size_t bytes);
// The same test without the device-type condition (weights a GPU may wrap). Both refuse
// a span that would run past the end of the address space.
bool host_ptr_buffer_capable(ggml_backend_t backend, ggml_backend_dev_t device, const void* pointer, size_t bytes);

}  // namespace vxg
