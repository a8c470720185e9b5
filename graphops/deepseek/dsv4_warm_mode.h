#pragma once
// The loader's warming switches, read from the environment at every call.

namespace vxg_dsv4 {

// A loader variable's integer value (its leading decimal number, 0 for other text), or
// fallback when it is unset.
long long dsv4_env_int(const char* name, long long fallback);

// VX_DSV4_LOAD_THREADS: 16 when unset or below 1, capped at the hardware thread count
// when that is known.
int dsv4_load_thread_count();

// VX_DSV4_WARM_PREAD: false (touch pages) only for exactly "0"; any value other than
// "", "0" and "1" warns once per process and warms with reads.
bool dsv4_warm_pread();

}  // namespace vxg_dsv4
