/*
 * Counts cores from the sysfs topology files and gives madvise a hint on the whole pages inside a
 * range.
 */
#include "platform/sys_info.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace vxg::platform {

int physical_cpu_count() {
    // Distinct (package, core) pairs of the online CPUs.
    std::set<std::pair<int, int>> cores;
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    for (long cpu = 0; cpu < n; ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::ifstream pkg(base + "physical_package_id"), core(base + "core_id");
        int p = -1, c = -1;
        // A CPU without readable topology files is skipped; if none has them the result is 0.
        if (!(pkg >> p) || !(core >> c)) continue;
        // Hardware threads of one core insert the same pair and count once.
        cores.insert({p, c});
    }
    return static_cast<int>(cores.size());
}

bool advise_pages_reclaimable(void* addr, size_t bytes) {
    if (!addr || bytes == 0) return false;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, address 5000 and 10000 bytes give begin 8192 and end 12288: one page.
    uintptr_t begin = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(addr) + bytes) & ~(page - 1);
    if (end <= begin) return false;
    // MADV_COLD deactivates the pages without dropping their contents.
#ifdef MADV_COLD
    return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_COLD) == 0;
#else
    return false;
#endif
}

}  // namespace vxg::platform
