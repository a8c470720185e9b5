#pragma once
// Lazy creation of the process backend and the rank's backend queries.

#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace vxg {

int gpu_device_count(int backend_type);
ggml_backend_t create_backend_instance(int backend_type);
ggml_backend_t create_backend_instance_on_device(int backend_type, int device_index);
void initialize_backend();
bool ensure_backend(int backend_type);
bool ensure_backend();
bool can_initialize_backend(int backend_type);
bool backend_supports_op(ggml_tensor* tensor);

// The active rank's backend (null when none) and its device.
ggml_backend_t active_backend();
ggml_backend_dev_t active_device();
// Whether the active rank's device is a GPU (no zero-copy operands there).
bool active_device_is_gpu();

// Waits for and frees the active rank's backend, if any.
void retire_active_backend();

// The process-wide CPU thread count rule of the CPU backend.
int cpu_backend_thread_count();

// Hands over every CPU thread pool made so far (the caller frees them).
std::vector<ggml_threadpool_t> take_cpu_pools();

// Puts the CPU thread pools' workers to sleep until their next graph, which wakes them:
// they poll for work after each graph, which takes cores from whatever runs next (a
// benchmark's bandwidth probe).
void pause_cpu_pools();
// The same for the pool of one CPU backend made here (nothing for any other backend), by
// the thread that computes on it, between its graphs.
void pause_cpu_pool_of(ggml_backend_t backend);

// Test hook: makes the next CPU backend creation fail.
void cpu_backend_fail_next_init_for_tests(bool fail);

// Test hook: backend type 3 creates a CPU backend, so that the paths kept for that type
// run in tests. Not exported from the shared library; nothing at run time turns it on.
void cpu_stands_in_for_cuda_for_tests(bool on);
// The same for backend type 4.
void cpu_stands_in_for_vulkan_for_tests(bool on);

}  // namespace vxg
