#pragma once
// The compute devices of a GLM model: the GPUs it opens, the tensor-parallel rank count
// they allow, and the CPU backend with its persistent worker pool.

#include "glm/glm_model.h"

namespace vxg_glm {

// Whether a GPU registry named reg_name serves the requested backend name in the first
// pass: "" takes every registry, "CUDA" also ROCm and MUSA, "Metal" also MTL, any other
// name its own registry (all ignoring case). A device without registry (reg_name null)
// is taken only by "".
bool backend_name_accepts(const char* backend, bool has_registry, const char* reg_name);

// Opens up to max_gpus (< 1: 8) GPU devices of the requested backend ("CPU": none) into
// backends[0..]; when a named backend has none, every GPU device. Sets n_gpu.
void select_devices(glm_model& model, const char* backend, int max_gpus);

// Refuses rank counts the devices cannot serve; sets n_rank and tp_shard.
bool request_tensor_parallel(glm_model& model, int tp);

// The CPU worker count for the given arguments and the opened GPU count.
int cpu_pool_threads(int cpu_threads, int n_cpu_moe, int n_gpu);

// Creates the CPU backend at place n_gpu with its pool and the scheduler's backend list.
bool start_cpu_backend(glm_model& model, int cpu_threads, int n_cpu_moe);

}  // namespace vxg_glm
