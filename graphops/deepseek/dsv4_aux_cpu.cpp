/*
 * Chooses a worker count for the CPU backend, starts that backend with a thread pool and places it
 * behind the compute devices in the model's backend lists. The opener collects the count's inputs
 * from the machine, the library and the environment. Backends 0 to n_dev - 1 must already be in
 * place, because the closing loop copies them into the layer and scheduler lists.
 */
#include "deepseek/dsv4_aux_cpu.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ggml-cpu.h"
#include "runtime/host_moe/host_moe_threads.h"

namespace vxg_dsv4 {

int aux_cpu_thread_count(int n_threads, int n_cpu_moe, int available, int explicit_count, const char* cpu_moe_env) {
    int t = n_threads < 1 ? 16 : n_threads;
    if (n_cpu_moe != 0) t = available;
    if (explicit_count > 0) t = explicit_count;
    if (cpu_moe_env) {
        // Text without a leading number parses as 0 and leaves the count unchanged; values above
        // 1048576 are capped before narrowing to int.
        const long v = std::strtol(cpu_moe_env, nullptr, 10);
        if (v > 0) t = int(v > 1 << 20 ? 1 << 20 : v);
    }
    return t < 1 ? 1 : t;
}

void dsv4_open_aux_cpu(dsv4_model& m, int n_threads, int n_cpu_moe) {
    const int T = vxg::ggml_pool_threads(aux_cpu_thread_count(n_threads, n_cpu_moe, vxg::available_cpu_parallelism(),
                                                              vxg::host_moe_explicit_thread_count(),
                                                              std::getenv("VX_CPU_MOE_THREADS")));
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_t cpu = dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
    if (!cpu) throw std::runtime_error("Failed to initialize the DeepSeek CPU backend");
    // The CPU goes last because ggml's scheduler requires its final backend to be a CPU one.
    m.backends[size_t(m.n_dev)] = cpu;
    ggml_backend_cpu_set_n_threads(cpu, T);
    ggml_threadpool_params tp = ggml_threadpool_params_default(T);
    m.cpu_threadpool = ggml_threadpool_new(&tp);
    // Without a pool the load still continues, using the thread count set above.
    if (m.cpu_threadpool) ggml_backend_cpu_set_threadpool(cpu, m.cpu_threadpool);
    std::fprintf(stderr, "[dsv4] auxiliary CPU worker pool: threads=%d, persistent=%s\n", T,
                 m.cpu_threadpool ? "yes" : "no");
    m.n_backends = m.n_dev + 1;
    for (int i = 0; i < m.n_backends; ++i) {
        m.layer_backends[size_t(i)] = m.backends[size_t(i)];
        m.sched_backends[size_t(i)] = m.backends[size_t(i)];
        m.sched_bufts[size_t(i)] = ggml_backend_get_default_buffer_type(m.backends[size_t(i)]);
    }
    m.n_sched = m.n_backends;
}

}  // namespace vxg_dsv4
