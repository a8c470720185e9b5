/*
 * Decides how many CPU threads host expert work uses and owns the CPU backend and thread pool that
 * run it. A count set explicitly wins over the environment, which wins over a rule based on the
 * hardware. The backend is created on first request under a mutex, and a changed count rebuilds
 * its pool in place, so the backend pointer stays the same. Release drops the cache and the decode
 * team before the backend and its pool.
 */
#include "runtime/host_moe/host_moe_threads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "ggml-cpu.h"
#include "graphops/host_moe.h"
#include "runtime/core/env_settings.h"
#include "runtime/host_moe/host_moe_decode_team.h"
#include "runtime/host_moe/host_moe_expert_cache.h"

namespace vxg {

namespace {
// Written by the setter, read by every offloading thread.
std::atomic<int> g_explicit_threads{0};

std::mutex g_moe_cpu_mutex;
ggml_backend_t g_moe_cpu_backend = nullptr;
ggml_threadpool_t g_moe_cpu_threadpool = nullptr;

// The caller must hold g_moe_cpu_mutex. Without a backend there is nothing to do, as its creation
// builds the pool with the count then in force.
void rebuild_moe_cpu_threadpool_locked() {
    if (!g_moe_cpu_backend) return;
    const int n = ggml_pool_threads(host_moe_default_thread_count());
    ggml_threadpool_params params = ggml_threadpool_params_default(n);
    // With no polling, idle workers sleep instead of spinning on cores that others need.
    params.poll = 0;
    ggml_threadpool_t pool = ggml_threadpool_new(&params);
    if (pool) {
        // The new pool is attached before the old one is freed, so the backend never refers to a
        // freed pool.
        ggml_backend_cpu_set_threadpool(g_moe_cpu_backend, pool);
        ggml_backend_cpu_set_n_threads(g_moe_cpu_backend, n);
        if (g_moe_cpu_threadpool) ggml_threadpool_free(g_moe_cpu_threadpool);
        g_moe_cpu_threadpool = pool;
    } else {
        // If no pool could be created, any earlier one stays attached and only the thread count
        // changes.
        ggml_backend_cpu_set_n_threads(g_moe_cpu_backend, n);
    }
}
}  // namespace

int available_cpu_parallelism() {
    // The standard allows 0 here when the count is unknown.
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
}

int ggml_pool_threads(int n) { return std::clamp(n, 1, GGML_MAX_N_THREADS); }

// Small machines keep one thread free, larger ones use half, up to 64: 8 gives 7, 9 gives 4, and 0
// or 2 gives 1.
int host_moe_thread_count_for(int h) {
    if (h <= 2) return 1;
    if (h <= 8) return h - 1;
    return std::min(h / 2, 64);
}

int host_moe_default_thread_count() {
    if (const int e = g_explicit_threads.load(); e > 0) return e;
    // The cap is applied in 64 bits, before the narrowing to int could change the value.
    if (auto v = env_int("VX_CPU_MOE_THREADS"); v && *v > 0) return static_cast<int>(std::min<int64_t>(*v, 1 << 20));
    return host_moe_thread_count_for(static_cast<int>(std::thread::hardware_concurrency()));
}

int host_moe_explicit_thread_count() { return g_explicit_threads.load(); }

void moe_set_host_thread_count(int threads) {
    // Zero stands for automatic, and negative counts are stored as zero.
    g_explicit_threads.store(std::max(threads, 0));
    {
        std::lock_guard<std::mutex> lock(g_moe_cpu_mutex);
        rebuild_moe_cpu_threadpool_locked();
    }
    host_moe_decode_release();
}

ggml_backend_t host_moe_cpu_backend() {
    std::lock_guard<std::mutex> lock(g_moe_cpu_mutex);
    if (!g_moe_cpu_backend) {
        // If creation fails the pointer stays null, the rebuild does nothing, and the next call
        // tries again.
        g_moe_cpu_backend = ggml_backend_cpu_init();
        rebuild_moe_cpu_threadpool_locked();
    }
    return g_moe_cpu_backend;
}

bool host_moe_cpu_backend_exists() {
    std::lock_guard<std::mutex> lock(g_moe_cpu_mutex);
    return g_moe_cpu_backend != nullptr;
}

void moe_ffn_host_release() {
    host_moe_expert_cache_release();
    host_moe_decode_release();
    std::lock_guard<std::mutex> lock(g_moe_cpu_mutex);
    // The backend goes before the pool it uses.
    if (g_moe_cpu_backend) ggml_backend_free(g_moe_cpu_backend);
    if (g_moe_cpu_threadpool) ggml_threadpool_free(g_moe_cpu_threadpool);
    g_moe_cpu_backend = nullptr;
    g_moe_cpu_threadpool = nullptr;
}

}  // namespace vxg

extern "C" void VXGgml_SetHostMoeThreads(int threads) {
    // Each step is independent: a failure of one must not skip the others.
    vxg::g_explicit_threads.store(std::max(threads, 0));
    // Exceptions must not leave a function with C linkage, so each step swallows its own.
    try {
        std::lock_guard<std::mutex> lock(vxg::g_moe_cpu_mutex);
        vxg::rebuild_moe_cpu_threadpool_locked();
    } catch (...) {
    }
    try {
        vxg::host_moe_decode_release();
    } catch (...) {
    }
}
