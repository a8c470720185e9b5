#pragma once
// Host facts and memory advice that differ between macOS and Linux.

#include <cstddef>

namespace vxg::platform {

// Physical cores ("hw.physicalcpu" on macOS, the CPU topology on Linux); 0 when unknown.
int physical_cpu_count();

// Tells the system that the pages of a caller range need not stay resident. Never
// discards the caller's data: on Linux MADV_DONTNEED would zero private memory, so a
// non-destructive hint is used there. Returns whether the advice was accepted.
bool advise_pages_reclaimable(void* addr, size_t bytes);

}  // namespace vxg::platform
