#pragma once
// Test support: a GLM load staged up to resident weights, the check that every weight
// reads back as the file bytes its record names, and the fake GPUs such loads run on.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glm/glm_load.h"
#include "testing/fake_gpu_device.h"

namespace vxg_test {

struct GlmStaged {
    vxg_glm::load_state state;
    std::unique_ptr<vxg_glm::glm_model> model;
    std::unique_ptr<vxg_glm::weight_loader> loader;
    uint64_t uploaded = 0;
    bool ok = false;
    std::string log;  // stderr of the load
};

// Index, placement and residency of path on backend ("CPU", "Metal", "" for any GPU).
void stage_glm_load(GlmStaged& s, const std::string& path, const char* backend, int tp = 0, int n_cpu_moe = 0);

// Records whose tensor differs from the file bytes (named in failures); mapped gets the
// number served from a shard mapping.
int glm_read_back_mismatches(const GlmStaged& s, int* mapped = nullptr);

// n fake GPUs "CUDA0".. reporting free_bytes free, registered in ggml's device list.
std::vector<FakeGpuDevice*> register_fake_gpus(int n, size_t free_bytes);

// The backend name of the test's type; registers the stand-in Metal device for type 1.
const char* glm_test_backend_name();

}  // namespace vxg_test
