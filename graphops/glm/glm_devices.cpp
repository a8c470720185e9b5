/*
 * Opens the GPU backends a model runs on, packs them at the front of model.backends, and puts the
 * CPU backend right behind them at index n_gpu. select_devices has to run first, because it sets
 * n_gpu, which request_tensor_parallel checks the rank count against and start_cpu_backend uses as
 * the CPU's place. Finding no GPU is not an error here, while a refused rank count or a CPU
 * backend that cannot be created is reported and returns false.
 */
#include "glm/glm_devices.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/last_error.h"
#include "runtime/host_moe/host_moe_threads.h"

namespace vxg_glm {
namespace {

bool same_ignoring_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        // tolower is undefined for negative values other than EOF, so a signed char has to be
        // widened through unsigned char first.
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    }
    // The loop ends at the shorter string's terminator, so this holds only if both ended together:
    // "vulkan" against "Vulkan0" compares '\0' with '0' and fails.
    return *a == *b;
}

// One pass over the registry; returns the devices it opened.
int open_pass(glm_model& model, const char* backend, int max_gpus) {
    int opened = 0;
    const size_t count = ggml_backend_dev_count();
    for (size_t i = 0; i < count && model.n_gpu < kMaxGpus; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_GPU) continue;
        if (backend != nullptr) {
            ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
            if (!backend_name_accepts(backend, reg != nullptr, reg != nullptr ? ggml_backend_reg_name(reg) : nullptr)) {
                continue;
            }
        }
        // Tested after the type and name filters and against opened devices, so skipped ones do
        // not use up the limit; zero or a negative value leaves only kMaxGpus as the bound.
        if (max_gpus > 0 && model.n_gpu >= max_gpus) break;
        ggml_backend_t b = ggml_backend_dev_init(dev, nullptr);
        // A device that fails to open takes no place, which keeps backends[0..n_gpu) free of gaps.
        if (b == nullptr) continue;
        model.backends[model.n_gpu++] = b;
        ++opened;
    }
    return opened;
}

}  // namespace

bool backend_name_accepts(const char* backend, bool has_registry, const char* reg_name) {
    if (backend[0] == '\0') return true;
    if (!has_registry || reg_name == nullptr) return false;
    // The widening goes one way: a request for "CUDA" takes a ROCm registry, but a request for
    // "ROCm" takes only ROCm.
    if (same_ignoring_case(backend, "CUDA")) {
        return same_ignoring_case(reg_name, "CUDA") || same_ignoring_case(reg_name, "ROCm") ||
               same_ignoring_case(reg_name, "MUSA");
    }
    if (same_ignoring_case(backend, "Metal")) {
        return same_ignoring_case(reg_name, "Metal") || same_ignoring_case(reg_name, "MTL");
    }
    return same_ignoring_case(reg_name, backend);
}

void select_devices(glm_model& model, const char* backend, int max_gpus) {
    model.n_gpu = 0;
    // This match is case-sensitive: "cpu" goes on to the passes below, matches no GPU registry
    // there and ends in the fallback.
    if (backend != nullptr && std::strcmp(backend, "CPU") == 0) return;
    // Null and "" already considered every GPU in the first pass, so only a named backend gets a
    // second one.
    if (open_pass(model, backend, max_gpus) == 0 && backend != nullptr && backend[0] != '\0') {
        std::fprintf(stderr, "[glm] no %s GPU devices found; falling back to any available GPU backend\n", backend);
        open_pass(model, nullptr, max_gpus);
    }
}

bool request_tensor_parallel(glm_model& model, int tp) {
    if (tp <= 1) return true;
    if (tp > kMaxRanks) {
        vxg::report_load_refusal("[glm] --tp %d exceeds this executor's maximum of %d ranks\n", tp, kMaxRanks);
        return false;
    }
    if (tp > model.n_gpu) {
        if (std::getenv("VX_GLM_TP_OVERSUBSCRIBE") == nullptr) {
            vxg::report_load_refusal(
                "[glm] --tp %d needs %d GPUs; only %d are visible (VX_GLM_TP_OVERSUBSCRIBE=1 packs several ranks "
                "onto one GPU for testing)\n",
                tp, tp, model.n_gpu);
            return false;
        }
        std::fprintf(stderr, "[glm] --tp %d on %d GPU(s): ranks share devices (testing only, no speedup)\n", tp,
                     model.n_gpu);
    }
    model.n_rank = tp;
    // Only the low two bits are kept, so "6" becomes 2, and text without a leading number gives 0.
    if (const char* shard = std::getenv("VX_GLM_TP_SHARD")) model.tp_shard = std::atoi(shard) & 3;
    return true;
}

int cpu_pool_threads(int cpu_threads, int n_cpu_moe, int n_gpu) {
    // Later sources override earlier ones. cpu_threads = 8 with two GPUs and n_cpu_moe = 0 starts
    // at 8, then an explicit host count replaces it, and a positive VX_CPU_MOE_THREADS replaces
    // that.
    int n = cpu_threads > 0 ? cpu_threads : 16;
    if (n_cpu_moe != 0 || n_gpu == 0) n = vxg::available_cpu_parallelism();
    if (const int e = vxg::host_moe_explicit_thread_count(); e > 0) n = e;
    if (const char* env = std::getenv("VX_CPU_MOE_THREADS")) {
        if (const int v = std::atoi(env); v > 0) n = v;
    }
    return n;
}

bool start_cpu_backend(glm_model& model, int cpu_threads, int n_cpu_moe) {
    const int n = vxg::ggml_pool_threads(cpu_pool_threads(cpu_threads, n_cpu_moe, model.n_gpu));
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) {
        vxg::report_load_refusal("[glm] load failed: %s\n", "the CPU backend could not be created");
        return false;
    }
    // The ggml scheduler requires the CPU backend to be the last in its list, hence the place
    // after the GPUs.
    model.backends[model.n_gpu] = cpu;
    ggml_backend_cpu_set_n_threads(cpu, n);
    ggml_threadpool_params params = ggml_threadpool_params_default(n);
    model.cpu_threadpool = ggml_threadpool_new(&params);
    if (model.cpu_threadpool != nullptr) ggml_backend_cpu_set_threadpool(cpu, model.cpu_threadpool);
    std::fprintf(stderr, "[glm] CPU worker pool: threads=%d, persistent=%s\n", n,
                 model.cpu_threadpool != nullptr ? "yes" : "no");
    model.n_backends = model.n_gpu + 1;
    model.n_sched_backends = model.n_gpu + 1;
    // The bound is inclusive so that the CPU entry at n_gpu is copied too.
    for (int p = 0; p <= model.n_gpu; ++p) {
        model.sched_backends[p] = model.backends[p];
        model.sched_bufts[p] = ggml_backend_get_default_buffer_type(model.backends[p]);
    }
    return true;
}

}  // namespace vxg_glm
