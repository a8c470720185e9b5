#pragma once
// The auxiliary CPU backend every DeepSeek load creates beside its compute devices: it
// runs the host-expert layers and the host-mapped Engram tables on a persistent pool.

#include "deepseek/dsv4_model.h"

namespace vxg_dsv4 {

// n_threads (16 below 1); the machine's parallelism when host-expert layers may exist
// (n_cpu_moe not 0); then the library's explicit host-MoE count and VX_CPU_MOE_THREADS
// (cpu_moe_env, null when unset) override, each when above 0.
int aux_cpu_thread_count(int n_threads, int n_cpu_moe, int available, int explicit_count, const char* cpu_moe_env);

// Creates the backend at index n_dev with its pool and fills the backend lists.
void dsv4_open_aux_cpu(dsv4_model& m, int n_threads, int n_cpu_moe);

}  // namespace vxg_dsv4
