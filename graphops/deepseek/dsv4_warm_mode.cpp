/*
 * Turns environment variables into the loader's warming settings, parsing them afresh on each
 * call. The only state kept is the flag that limits the warning to one per process.
 */
#include "deepseek/dsv4_warm_mode.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vxg_dsv4 {

long long dsv4_env_int(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoll(v, nullptr, 10) : fallback;
}

int dsv4_load_thread_count() {
    const char* v = std::getenv("VX_DSV4_LOAD_THREADS");
    long n = v ? std::strtol(v, nullptr, 10) : 16;
    if (n < 1) n = 16;
    // Bounded before the conversion to int, which could not hold a larger value where long has 64
    // bits.
    if (n > 1L << 30) n = 1L << 30;
    const unsigned hw = std::thread::hardware_concurrency();
    if (hw != 0 && n >= long(hw)) n = long(hw);
    return int(n);
}

bool dsv4_warm_pread() {
    const char* v = std::getenv("VX_DSV4_WARM_PREAD");
    if (!v || !*v || std::strcmp(v, "1") == 0) return true;
    if (std::strcmp(v, "0") == 0) return false;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        std::fprintf(stderr, "[dsv4] VX_DSV4_WARM_PREAD=%s is not 0 or 1; warming with pread (the default)\n", v);
    return true;
}

}  // namespace vxg_dsv4
