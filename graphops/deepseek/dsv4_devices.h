#pragma once
// Which compute devices a DeepSeek load takes: the explicitly requested CPU, or GPUs of
// ggml's device registry matched by registry name, and the variant's rules for GPUs
// whose backend has no kernels for the architecture's own operators.

#include <functional>
#include <string>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "ggml-backend.h"

namespace vxg_dsv4 {

// One registry device as the choice sees it; an empty registry name is unknown.
struct device_entry {
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
    std::string registry;
};

struct gpu_choice {
    std::vector<size_t> taken;  // entry indices in registry order
    bool fell_back = false;     // the named backend had no device; any GPU was taken
};

// Whether the request is the explicit CPU request ("CPU" or "cpu", exactly).
bool is_cpu_request(const char* backend);
// "CUDA", "ROCm", "MUSA" or "HIP", ignoring case.
bool is_cuda_family(const std::string& registry);
bool device_matches(const char* request, const std::string& registry);

// GPU entries matching the request (null or empty: any), at most 8 and max_devices (when
// 1 or more); an entry whose take() fails is skipped. A non-empty request that took
// nothing walks again taking any GPU.
gpu_choice choose_gpu_devices(const std::vector<device_entry>& entries, const char* request, int max_devices,
                              const std::function<bool(size_t)>& take);

// The registry name of a compute backend's device ("" when unknown).
std::string backend_registry_name(ggml_backend_t backend);

// Creates the compute backends (the CPU on request, else GPUs) into m.backends and sets
// n_dev; returns whether the CPU was selected. Throws when the CPU backend cannot be
// made; false in *ok after the refusal when no GPU is available.
bool dsv4_open_compute_devices(dsv4_model& m, const char* backend, int max_devices, int n_threads, bool* ok);

// The GPU rules of the variant once it is known: V4.1 refuses (or with
// VX_DSV41_ALLOW_NON_CUDA_GPU=1 accepts with a note) devices outside the CUDA family;
// V4 notes a first device outside it. `registries` are the compute devices' names.
void dsv4_check_gpu_family(bool is_v41, const std::vector<std::string>& registries);

}  // namespace vxg_dsv4
