/*
 * Turns a backend request into opened ggml backends on the model, then judges the GPUs' registry
 * names once the variant is known. The opening step either creates the CPU backend at once or
 * lists the registry, lets the pure selection function walk that list, and opens devices through a
 * callback, so selection can run without hardware. Opened backends land in m.backends in registry
 * order, with m.n_dev as the running count. The family check is separate because it needs the
 * variant, and it works on plain names.
 */
#include "deepseek/dsv4_devices.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "deepseek/dsv4_aux_cpu.h"
#include "ggml-cpu.h"
#include "platform/metal_backend.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"
#include "runtime/host_moe/host_moe_threads.h"

namespace vxg_dsv4 {

// The spelling is compared exactly, while registry names are compared ignoring case. "Cpu" is
// therefore treated as a GPU request that normally matches nothing and falls back to any GPU.
bool is_cpu_request(const char* backend) {
    return backend && (std::strcmp(backend, "CPU") == 0 || std::strcmp(backend, "cpu") == 0);
}

bool is_cuda_family(const std::string& registry) {
    for (const char* n : {"CUDA", "ROCm", "MUSA", "HIP"})
        if (strcasecmp(registry.c_str(), n) == 0) return true;
    return false;
}

// An unknown (empty) registry name matches every request. The family rule works one way: "cuda"
// accepts a ROCm device, but "ROCm" does not accept a CUDA one.
bool device_matches(const char* request, const std::string& registry) {
    if (!request || !*request || registry.empty()) return true;
    if (strcasecmp(registry.c_str(), request) == 0) return true;
    return strcasecmp(request, "CUDA") == 0 && is_cuda_family(registry) && strcasecmp(registry.c_str(), "CUDA") != 0;
}

gpu_choice choose_gpu_devices(const std::vector<device_entry>& entries, const char* request, int max_devices,
                              const std::function<bool(size_t)>& take) {
    gpu_choice out;
    auto walk = [&](const char* req) {
        // The caller's take() stores at index n_dev, so this bound also limits how many backend
        // slots one call can fill.
        for (size_t i = 0; i < entries.size() && out.taken.size() < size_t(kMaxDevices); ++i) {
            if (entries[i].type != GGML_BACKEND_DEVICE_TYPE_GPU || !device_matches(req, entries[i].registry)) continue;
            // Only successful takes count towards the limit: with max_devices 1 and a failing
            // first entry, the second is still tried. Zero or a negative value sets no limit
            // beyond kMaxDevices.
            if (max_devices >= 1 && out.taken.size() >= size_t(max_devices)) break;
            if (take(i)) out.taken.push_back(i);
        }
    };
    walk(request);
    // Reached only when nothing was taken, so matching and fallback devices never mix. The flag is
    // set before the second walk and stays true even if that walk takes nothing too.
    if (out.taken.empty() && request && *request) {
        out.fell_back = true;
        walk(nullptr);
    }
    return out;
}

std::string backend_registry_name(ggml_backend_t backend) {
    ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    const char* name = reg ? ggml_backend_reg_name(reg) : nullptr;
    return name ? name : "";
}

// The return value only tells CPU from GPU; it is false both for opened GPUs and for none at all,
// so callers must look at *ok as well.
bool dsv4_open_compute_devices(dsv4_model& m, const char* backend, int max_devices, int n_threads, bool* ok) {
    *ok = true;
    if (is_cpu_request(backend)) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        if (!cpu) throw std::runtime_error("Failed to initialize the DeepSeek CPU backend");
        ggml_backend_cpu_set_n_threads(cpu, vxg::ggml_pool_threads(n_threads < 1 ? 16 : n_threads));
        m.backends[0] = cpu;
        m.n_dev = 1;
        return true;
    }
    // The Linux stand-in of Metal joins ggml's registry only when asked to.
    if ((backend && strcasecmp(backend, "MTL") == 0) || vxg::g_backend_type.load() == vxg::kBackendMetal)
        vxg::platform::register_metal_device();
    // Both lists are filled in step, so an index chosen from entries also selects the handle in
    // devs. They are built after the Metal registration, which may add a device.
    std::vector<device_entry> entries;
    std::vector<ggml_backend_dev_t> devs;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t d = ggml_backend_dev_get(i);
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(d);
        const char* name = reg ? ggml_backend_reg_name(reg) : nullptr;
        entries.push_back({ggml_backend_dev_type(d), name ? name : ""});
        devs.push_back(d);
    }
    auto take = [&](size_t i) {
        ggml_backend_t b = ggml_backend_dev_init(devs[i], nullptr);
        if (!b) return false;
        m.backends[size_t(m.n_dev++)] = b;
        return true;
    };
    // The first walk's message comes before the second walk, as the fallback is taken.
    gpu_choice choice = choose_gpu_devices(entries, backend, max_devices, [&](size_t i) { return take(i); });
    if (choice.fell_back)
        std::fprintf(stderr, "[dsv4] no %s GPU devices found; falling back to whatever GPU backend is available\n",
                     backend);
    if (m.n_dev == 0) {
        vxg::report_load_refusal("[dsv4] no GPU backend available; refusing CPU-only run for a %s\n", "250B model");
        *ok = false;
    }
    return false;
}

// V4 looks at the first device only and passes over an unknown name in silence, while V4.1 checks
// each device and treats an unknown name as outside the family.
void dsv4_check_gpu_family(bool is_v41, const std::vector<std::string>& registries) {
    if (registries.empty()) return;
    if (!is_v41) {
        if (!registries[0].empty() && !is_cuda_family(registries[0]))
            std::fprintf(stderr,
                         "[dsv4] note: the %s backend has no kernels for this architecture's hyper-connection and "
                         "lightning-indexer ops; they run on the CPU backend (correct, but a host round trip per "
                         "layer). --backend ggml_cuda / cuda keep everything on the GPU.\n",
                         registries[0].c_str());
        return;
    }
    // Checked before any device, so a malformed value, the empty string included, throws even when
    // all GPUs are CUDA. Unset counts as not allowed.
    const char* allow = std::getenv("VX_DSV41_ALLOW_NON_CUDA_GPU");
    if (allow && std::strcmp(allow, "0") != 0 && std::strcmp(allow, "1") != 0)
        throw std::runtime_error("VX_DSV41_ALLOW_NON_CUDA_GPU must be 0 or 1");
    const bool allowed = allow && std::strcmp(allow, "1") == 0;
    for (size_t d = 0; d < registries.size(); ++d) {
        const std::string& name = registries[d];
        if (!name.empty() && is_cuda_family(name)) continue;
        if (allowed) {
            std::fprintf(stderr,
                         "[dsv41] device %d uses the %s backend: V4.1's architecture-specific ops have no kernels "
                         "there and will run on the CPU backend, one host round trip each. Correctness path, not a "
                         "serving path.\n",
                         int(d), name.empty() ? "selected" : name.c_str());
            continue;
        }
        throw std::runtime_error(
            "DeepSeek V4.1 requires CUDA-family GPU devices; selected device " + std::to_string(d) + " uses " +
            (name.empty() ? std::string("an unknown backend") : name) +
            ". Alternate GPU fallback is not supported for V4.1. Set VX_DSV41_ALLOW_NON_CUDA_GPU=1 to run it anyway, "
            "with this architecture's ops on the CPU backend (correct, but a host round trip per occurrence).");
    }
}

}  // namespace vxg_dsv4
