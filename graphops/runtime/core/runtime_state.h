#pragma once
// Process-wide and per-rank state of the runtime: the sixteen rank records, the backend
// choice, ggml's error logs and the calling thread's rank and last error.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace vxg {

constexpr int kMaxRanks = 16;

// One cached host pointer's backend buffer: a zero-copy wrap (kind 0) or a device copy (kind 1).
struct CachedHostBuffer {
    ggml_backend_buffer_t buffer = nullptr;
    uint64_t host_bytes = 0;  // the caller's count: with host, the identity of the memory
    uint64_t buffer_bytes = 0;
    int32_t kind = 0;
    uint64_t bound_size = 0;
    void* bound_data = nullptr;
};

template <class K, class V>
std::unordered_map<K, V> make_map() {
    std::unordered_map<K, V> m;
    m.max_load_factor(1.0f);
    return m;
}

struct DeviceState {
    DeviceState();

    ggml_backend_t backend = nullptr;
    int32_t device_index = -1;
    std::mutex cache_mutex;
    std::unordered_map<const void*, CachedHostBuffer> host_buffers;
    std::mutex preload_mutex;
    std::unordered_map<const void*, CachedHostBuffer> preloaded;
    std::unordered_set<const void*> offloadable;
    std::list<const void*> offloadable_lru;
    std::unordered_map<const void*, std::list<const void*>::iterator> offloadable_lru_index;
    int64_t offloadable_resident_bytes = 0;
    int64_t offloadable_budget = 0;
    int64_t device_copy_resident_bytes = 0;
    int64_t device_copy_budget = 0;
};

// Backend types.
constexpr int kBackendMetal = 1;
constexpr int kBackendCpu = 2;
constexpr int kBackendCuda = 3;
constexpr int kBackendVulkan = 4;

extern std::atomic<int32_t> g_backend_type;
extern bool g_backend_initialized;
extern std::mutex g_backend_init_mutex;
extern DeviceState g_device_states[kMaxRanks];
extern std::atomic<int32_t> g_device_count;
extern std::vector<ggml_threadpool_t> g_cpu_pools;
extern std::atomic<int32_t> g_vulkan_device_index;
extern std::atomic<bool> g_async_compute_enabled;
extern std::atomic<bool> g_pending_gpu_work;
extern std::string g_ggml_error_log;
extern std::string g_ggml_failure_log;
extern std::mutex g_ggml_error_log_mutex;
extern std::atomic<bool> g_ggml_error_log_dirty;
extern std::atomic<int64_t> g_ggml_error_count;
extern std::atomic<bool> g_backend_compute_failed;
extern std::recursive_mutex g_lifecycle_mutex;

inline thread_local std::string g_last_error;
inline thread_local int32_t g_active_rank = 0;

// The calling thread's rank record.
DeviceState& active_state();

// Sets the calling thread's active rank for a scope and restores it on every exit.
class ActiveRankScope {
public:
    explicit ActiveRankScope(int32_t rank) : saved_(g_active_rank) { g_active_rank = rank; }
    ~ActiveRankScope() { g_active_rank = saved_; }
    ActiveRankScope(const ActiveRankScope&) = delete;
    ActiveRankScope& operator=(const ActiveRankScope&) = delete;

private:
    int32_t saved_;
};

// Runs step(rank) for rank 0, 1, ... while below g_device_count (read before each step),
// with the active rank set to it; the caller's rank is restored afterwards.
template <class F>
void for_each_rank(F&& step) {
    ActiveRankScope scope(g_active_rank);
    for (int32_t i = 0; i < g_device_count.load() && i < kMaxRanks; ++i) {
        g_active_rank = i;
        step(i);
    }
}

}  // namespace vxg
