/*
 * Reads the core count through sysctl and passes memory advice to madvise for whole pages only.
 */
#include "platform/sys_info.h"

#include <sys/mman.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cstdint>

namespace vxg::platform {

int physical_cpu_count() {
    int value = 0;
    size_t len = sizeof value;
    if (sysctlbyname("hw.physicalcpu", &value, &len, nullptr, 0) != 0) return 0;
    return value;
}

bool advise_pages_reclaimable(void* addr, size_t bytes) {
    if (!addr || bytes == 0) return false;
    const uintptr_t page = static_cast<uintptr_t>(getpagesize());
    // Start rounds up and end rounds down, so pages shared with neighbouring data are left alone;
    // a range holding no full page is refused below.
    uintptr_t begin = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(addr) + bytes) & ~(page - 1);
    if (end <= begin) return false;
    // Darwin's MADV_DONTNEED keeps the contents of file-backed and anonymous pages.
    return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0;
}

}  // namespace vxg::platform
