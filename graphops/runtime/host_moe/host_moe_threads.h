#pragma once
// Thread counts of the CPU side of expert offloading and its host CPU backend.

#include "ggml-backend.h"

namespace vxg {

int available_cpu_parallelism();
// A thread count as ggml's CPU pools can run it: at least 1 and at most
// GGML_MAX_N_THREADS, past which ggml's pool fails (its worker array or thread creation).
int ggml_pool_threads(int n);
int host_moe_default_thread_count();
int host_moe_explicit_thread_count();
void moe_set_host_thread_count(int threads);

// The host CPU backend of the CPU expert route, created on first use (null on failure).
ggml_backend_t host_moe_cpu_backend();
bool host_moe_cpu_backend_exists();

// Releases the expert cache, the decode team and the host CPU backend.
void moe_ffn_host_release();

// The thread-count rule for a given hardware concurrency (exposed for tests).
int host_moe_thread_count_for(int hardware_threads);

}  // namespace vxg
