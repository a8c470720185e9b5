/*
 * Defines the process-wide state and picks the record that belongs to the calling thread's rank.
 * At start no backend is initialised and no error is logged. active_state returns a reference into
 * the fixed array, so threads on the same rank work on the same record.
 */
#include "runtime/core/runtime_state.h"

namespace vxg {

DeviceState::DeviceState() {
    host_buffers.max_load_factor(1.0f);
    preloaded.max_load_factor(1.0f);
    offloadable.max_load_factor(1.0f);
    offloadable_lru_index.max_load_factor(1.0f);
}

std::atomic<int32_t> g_backend_type{0};
bool g_backend_initialized = false;
std::mutex g_backend_init_mutex;
DeviceState g_device_states[kMaxRanks];
// Starts at 1, so for_each_rank visits rank 0 even before a count is set.
std::atomic<int32_t> g_device_count{1};
std::vector<ggml_threadpool_t> g_cpu_pools;
std::atomic<int32_t> g_vulkan_device_index{0};
std::atomic<bool> g_async_compute_enabled{false};
std::atomic<bool> g_pending_gpu_work{false};
std::string g_ggml_error_log;
std::string g_ggml_failure_log;
std::mutex g_ggml_error_log_mutex;
std::atomic<bool> g_ggml_error_log_dirty{false};
std::atomic<int64_t> g_ggml_error_count{0};
std::atomic<bool> g_backend_compute_failed{false};
std::recursive_mutex g_lifecycle_mutex;


DeviceState& active_state() {
    int32_t r = g_active_rank;
    // Ranks outside 0..15 fall back to record 0, so 16 and -1 both select it and the index stays
    // inside the array.
    if (r < 0 || r >= kMaxRanks) r = 0;
    return g_device_states[r];
}

}  // namespace vxg
