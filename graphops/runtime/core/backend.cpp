/*
 * Creates ggml backends and keeps the active one in the active device state. ensure_backend fixes
 * the backend type at the first valid request and then, under g_backend_init_mutex, lets
 * initialize_backend create the instance through create_backend_instance. The accessors read the
 * same state and give null or false while it holds no backend. CPU backends, including those
 * standing in for CUDA and Vulkan, each get a thread pool that is recorded here until
 * take_cpu_pools hands the pools over. A backend that cannot be created comes back as null, with
 * the reason set as the last error.
 */
#include "runtime/core/backend.h"

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>

#include "ggml-cpu.h"
#include "platform/metal_backend.h"
#include "platform/sys_info.h"
#include "runtime/graph/compute.h"
#include "runtime/core/env_settings.h"
#include "runtime/core/ggml_log.h"
#include "runtime/core/ggml_pool.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {
// Good for one failure: create_cpu_backend resets it in the same atomic step that reads it.
std::atomic<bool> g_fail_next_cpu_init{false};
std::atomic<bool> g_cpu_stands_in_for_cuda{false};
std::atomic<bool> g_cpu_stands_in_for_vulkan{false};
// Guards both g_cpu_pools and g_pool_of_backend, which have to change together.
std::mutex g_cpu_pools_mutex;
// The pool of each CPU backend made here; a freed backend's entry stays until shutdown,
// when the pools go, and a new backend at the same address replaces it.
std::unordered_map<ggml_backend_t, ggml_threadpool_t> g_pool_of_backend;

const char* const kCudaUnavailable = "The ggml-cuda backend is not available in this build.";
const char* const kVulkanUnavailable = "The ggml-vulkan backend is not available in this build.";

// Makes a CPU backend with its own thread pool. If the pool cannot be made, the backend is still
// returned with its thread count set, and the pause functions have nothing recorded for it.
ggml_backend_t create_cpu_backend() {
    ggml_backend_t b = g_fail_next_cpu_init.exchange(false) ? nullptr : ggml_backend_cpu_init();
    if (!b) {
        set_last_error("ggml-cpu backend initialization failed.");
        return nullptr;
    }
    const int threads = cpu_backend_thread_count();
    ggml_backend_cpu_set_n_threads(b, threads);
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    ggml_threadpool_t pool = ggml_threadpool_new(&params);
    if (pool) {
        {
            // Recorded in both places before the backend uses the pool. The backend does not own
            // it, so whoever takes the pools must not free them while a backend still computes on
            // them.
            std::lock_guard<std::mutex> lock(g_cpu_pools_mutex);
            g_cpu_pools.push_back(pool);
            g_pool_of_backend[b] = pool;
        }
        ggml_backend_cpu_set_threadpool(b, pool);
    }
    return b;
}
}  // namespace

// Matches create_backend_instance_on_device, which accepts no index above 0.
int gpu_device_count(int /*backend_type*/) { return 1; }

int cpu_backend_thread_count() {
    // Worked out at the first call and then kept, so later changes of the variable have no effect.
    // A value of 0 or less is ignored in favour of the physical core count, then the hardware
    // thread count, and finally 1, since the latter may be reported as 0.
    static const int threads = [] {
        // No more than ggml pools: a larger pool fails inside ggml.
        if (auto v = env_int("VX_GGML_CPU_THREADS"); v && *v > 0)
            return static_cast<int>(std::min<int64_t>(*v, GGML_MAX_N_THREADS));
        if (int p = platform::physical_cpu_count(); p > 0) return p;
        unsigned h = std::thread::hardware_concurrency();
        return h > 0 ? static_cast<int>(h) : 1;
    }();
    return threads;
}

void cpu_backend_fail_next_init_for_tests(bool fail) { g_fail_next_cpu_init.store(fail); }

void cpu_stands_in_for_cuda_for_tests(bool on) { g_cpu_stands_in_for_cuda.store(on); }

void cpu_stands_in_for_vulkan_for_tests(bool on) { g_cpu_stands_in_for_vulkan.store(on); }

// Hands ownership of the pools to the caller. The map is cleared under the same lock, so
// pause_cpu_pool_of can no longer reach a pool the caller is about to free.
std::vector<ggml_threadpool_t> take_cpu_pools() {
    std::lock_guard<std::mutex> lock(g_cpu_pools_mutex);
    std::vector<ggml_threadpool_t> out;
    out.swap(g_cpu_pools);
    g_pool_of_backend.clear();
    return out;
}

// The lock keeps take_cpu_pools from handing the pools out while they are being paused.
void pause_cpu_pools() {
    std::lock_guard<std::mutex> lock(g_cpu_pools_mutex);
    for (ggml_threadpool_t pool : g_cpu_pools) ggml_threadpool_pause(pool);
}

void pause_cpu_pool_of(ggml_backend_t backend) {
    std::lock_guard<std::mutex> lock(g_cpu_pools_mutex);
    auto it = g_pool_of_backend.find(backend);
    // Backends without a recorded pool, such as a Metal one, are passed over silently.
    if (it != g_pool_of_backend.end()) ggml_threadpool_pause(it->second);
}

// Creates a new instance on each call and does not touch the active state; the caller owns the
// result.
ggml_backend_t create_backend_instance(int backend_type) {
    switch (backend_type) {
        case kBackendMetal: {
            ggml_backend_t b = platform::metal_backend_init();
            if (!b) set_last_error("ggml-metal backend initialization failed.");
            return b;
        }
        case kBackendCpu:
            return create_cpu_backend();
        case kBackendCuda:
            if (g_cpu_stands_in_for_cuda.load()) return create_cpu_backend();
            set_last_error(kCudaUnavailable);
            return nullptr;
        case kBackendVulkan:
            if (g_cpu_stands_in_for_vulkan.load()) return create_cpu_backend();
            set_last_error(kVulkanUnavailable);
            return nullptr;
        default:
            set_last_error("Unknown GGML backend type requested.");
            return nullptr;
    }
}

ggml_backend_t create_backend_instance_on_device(int backend_type, int device_index) {
    // A negative index means that no particular device was asked for.
    if (device_index < 0) return create_backend_instance(backend_type);
    // Availability is tested before the index, so a request for Vulkan device 3 reports the
    // missing backend and not the single-device limit.
    if (backend_type == kBackendVulkan && !g_cpu_stands_in_for_vulkan.load()) {
        set_last_error(kVulkanUnavailable);
        return nullptr;
    }
    if (backend_type == kBackendCuda && !g_cpu_stands_in_for_cuda.load()) {
        set_last_error(kCudaUnavailable);
        return nullptr;
    }
    if (device_index == 0) return create_backend_instance(backend_type);
    set_last_error("The selected GGML backend exposes a single device; rank " + std::to_string(device_index) +
                   " cannot be initialized.");
    return nullptr;
}

// Runs with g_backend_init_mutex held by ensure_backend. The log filter is installed before the
// backend is created so that it also covers the messages of the creation, and the initial pool
// follows only when there is a backend.
void initialize_backend() {
    clear_last_error();
    install_ggml_log_filter();
    DeviceState& st = active_state();
    st.backend = create_backend_instance(g_backend_type.load());
    if (st.backend) {
        st.device_index = 0;
        ggml_pool::ensure_initial_pool();
    }
}

bool ensure_backend(int t) {
    if (t < kBackendMetal || t > kBackendVulkan) {
        set_last_error("Invalid GGML backend type.");
        return false;
    }
    // 0 means that no type has been chosen. A failed exchange puts the stored type into expected,
    // so repeating the same type passes and a different one is refused.
    int32_t expected = 0;
    if (!g_backend_type.compare_exchange_strong(expected, t) && expected != t) {
        set_last_error("A different GGML backend was already initialized in this process.");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_backend_init_mutex);
        if (!g_backend_initialized) {
            initialize_backend();
            // Set even when the creation failed: while the flag stands, later calls do not try
            // again and report the missing backend through the return value.
            g_backend_initialized = true;
        }
    }
    return active_state().backend != nullptr;
}

bool ensure_backend() {
    const int32_t t = g_backend_type.load();
    // Keeps a type that was already chosen and falls back to Metal when there is none.
    return ensure_backend(t >= kBackendCpu ? t : kBackendMetal);
}

bool can_initialize_backend(int backend_type) {
    clear_last_error();
    switch (backend_type) {
        case kBackendMetal:
        case kBackendCpu:
            return true;
        case kBackendCuda:
            if (g_cpu_stands_in_for_cuda.load()) return true;
            set_last_error(kCudaUnavailable);
            return false;
        case kBackendVulkan:
            if (g_cpu_stands_in_for_vulkan.load()) return true;
            set_last_error(kVulkanUnavailable);
            return false;
        default:
            set_last_error("Invalid GGML backend type.");
            return false;
    }
}

bool backend_supports_op(ggml_tensor* tensor) {
    ggml_backend_t b = active_backend();
    // A missing tensor or backend counts as unsupported, and no error text is set.
    if (!tensor || !b) return false;
    return ggml_backend_supports_op(b, tensor);
}

ggml_backend_t active_backend() { return active_state().backend; }

void retire_active_backend() {
    DeviceState& st = active_state();
    if (!st.backend) return;
    // Pending work has to finish before the backend is freed.
    synchronize_checked(st.backend);
    ggml_backend_free(st.backend);
    // Makes a second call do nothing. g_backend_initialized is left as it is, and while it is set
    // ensure_backend creates no replacement.
    st.backend = nullptr;
}

ggml_backend_dev_t active_device() {
    ggml_backend_t b = active_backend();
    return b ? ggml_backend_get_device(b) : nullptr;
}

bool active_device_is_gpu() {
    ggml_backend_dev_t d = active_device();
    if (!d) return false;
    const auto type = ggml_backend_dev_type(d);
    // Integrated GPUs count as well; without an active backend the answer is false.
    return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

}  // namespace vxg
