// Errors, backend probing, aligned host memory, memory queries and asynchronous download.
#include <cstdlib>
#include <string>

#include "graphops/control.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"

using namespace vxg;

namespace {
// Must be a power of two for posix_memalign. It equals the default host pointer alignment in
// device_props.cpp, so blocks allocated here meet that default.
constexpr size_t kZeroCopyAlignment = 16384;
}

extern "C" {

const char* VXGgml_GetLastError(void) { return g_last_error.c_str(); }

int VXGgml_HasBackendFailure(void) { return g_backend_compute_failed.load() ? 1 : 0; }

const char* VXGgml_GetBackendFailureText(void) {
    // The shared log can change once the lock is released, so the caller gets a pointer into this
    // thread's own copy. It stays valid until the same thread calls again.
    static thread_local std::string snapshot;
    std::lock_guard<std::mutex> lock(g_ggml_error_log_mutex);
    snapshot = g_ggml_failure_log;
    return snapshot.c_str();
}

int VXGgml_IsMetalAvailable(void) {
    clear_last_error();
    return 1;
}

int VXGgml_CanInitializeBackend(int backend_type) { return can_initialize_backend(backend_type) ? 1 : 0; }

int VXGgml_IsBackendAvailable(int backend_type) {
    clear_last_error();
    return ensure_backend(backend_type) ? 1 : 0;
}

int VXGgml_SetVulkanDeviceIndex(int index) {
    clear_last_error();
    if (index < 0) {
        set_last_error("Vulkan device index must be non-negative.");
        return 0;
    }
    // Once a Vulkan backend is active, only its current index is accepted: with index 0 in use, 0
    // succeeds again, while 2 is refused and the stored index stays 0.
    if (active_backend() && g_backend_type.load() == kBackendVulkan && index != g_vulkan_device_index.load()) {
        set_last_error("The ggml-vulkan backend was already initialized on a different device.");
        return 0;
    }
    g_vulkan_device_index.store(index);
    return 1;
}

int VXGgml_GetVulkanDeviceCount(void) {
    clear_last_error();
    set_last_error("The ggml-vulkan backend is not available in this build.");
    return 0;
}

int VXGgml_GetVulkanDeviceDescription(int /*index*/, char* buffer, int size) {
    clear_last_error();
    // Checked first, so a bad buffer is reported as such and not as an unavailable backend. The
    // buffer is left unwritten on both paths.
    if (!buffer || size <= 0) {
        set_last_error("Invalid description buffer.");
        return 0;
    }
    set_last_error("The ggml-vulkan backend is not available in this build.");
    return 0;
}

void* VXGgml_AlignedAlloc(size_t bytes) {
    if (bytes == 0) return nullptr;
    void* p = nullptr;
    // The result is an error code, with 0 for success. The size need not be a multiple of the
    // alignment.
    if (posix_memalign(&p, kZeroCopyAlignment, bytes) != 0) return nullptr;
    return p;
}

// Memory from posix_memalign is released with free, which ignores null.
void VXGgml_AlignedFree(void* ptr) { std::free(ptr); }

int VXGgml_RegisterPinnedHostBuffer(const void* /*ptr*/, size_t /*bytes*/) { return 0; }

void VXGgml_UnregisterPinnedHostBuffer(const void* /*ptr*/) {}

int VXGgml_DeviceMemoryInfo(size_t* free_bytes, size_t* total_bytes) {
    // Runs before the pointer checks, so even a call with a null output can create the backend.
    const bool have = ensure_backend();
    if (!free_bytes || !total_bytes || !have) return 0;
    ggml_backend_dev_t dev = active_device();
    if (!dev) return 0;
    size_t f = 0, t = 0;
    ggml_backend_dev_memory(dev, &f, &t);
    // A total of zero counts as no answer. The outputs are written only after this, so a failed
    // call leaves them as they were.
    if (t == 0) return 0;
    *free_bytes = f;
    *total_bytes = t;
    return 1;
}

// Unlike VXGgml_DeviceMemoryInfo, this accepts null for either output, zeroes the outputs before
// anything can fail, and returns 1 even when the device reports a total of zero.
int VXGgml_GetBackendMemory(size_t* free_bytes, size_t* total_bytes) {
    if (free_bytes) *free_bytes = 0;
    if (total_bytes) *total_bytes = 0;
    if (!ensure_backend()) return 0;
    ggml_backend_dev_t dev = active_device();
    if (!dev) return 0;
    size_t f = 0, t = 0;
    ggml_backend_dev_memory(dev, &f, &t);
    if (free_bytes) *free_bytes = f;
    if (total_bytes) *total_bytes = t;
    return 1;
}

int VXGgml_IsActiveDeviceIntegrated(void) {
    if (!ensure_backend()) return 0;
    ggml_backend_dev_t dev = active_device();
    return dev && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_IGPU ? 1 : 0;
}

void VXGgml_SetAsyncCompute(int enable) {
    const bool was = g_async_compute_enabled.exchange(enable != 0);
    // Waits only on a change from on to off with work pending. Exchanging the flag clears it in
    // the same step, so of two racing callers only one synchronizes.
    if (was && enable == 0 && g_pending_gpu_work.exchange(false)) synchronize_checked(active_backend());
}

int VXGgml_GetAsyncCompute(void) { return g_async_compute_enabled.load() ? 1 : 0; }

}  // extern "C"
