#pragma once
// The runtime's way into Qwen-Image 2.1: the hook invalidate_cached_buffer calls first
// whenever it forgets a host weight buffer. The C exports are in graphops/qwen_image21.h.

namespace vxg {

// Drops every retained graph and prefix cache built over that host pointer. Safe to call
// from inside a forward call (the lock is recursive and drops are deferred).
void qwen_image21_invalidate_weight(const void* host);

}  // namespace vxg
