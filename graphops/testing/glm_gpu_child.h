#pragma once
// Test support: GLM loads on fake GPUs inside a forked child (the devices stay
// registered for the process).

#include <cstddef>
#include <string>

#include "testing/temp_dir.h"

namespace vxg_test {

// The free memory each fake GPU of these loads reports.
inline constexpr size_t kGlmFakeGpuFree = size_t(3) << 30 | size_t(512) << 20;

// A four-layer glm-dsa kit of glm_dsa_graph_spec written into dir; "" on failure.
std::string glm_dsa_gpu_kit(const TempDir& dir);
// The glm5next kit of glm5next_graph_spec written into dir; "" on failure.
std::string glm5next_gpu_kit(const TempDir& dir);

// The environment these loads expect: two host MoE threads, no tuning variables.
void glm_gpu_child_env();

// path on any GPU with n_ctx 512; its log goes to *log when given, else nowhere. Null on
// failure.
void* glm_gpu_load(const std::string& path, int max_gpus, int tp, int n_cpu_moe = 0, std::string* log = nullptr);

}  // namespace vxg_test
