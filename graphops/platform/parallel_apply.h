#pragma once
// A parallel loop on the system's worker threads: body(i) for every i in [0, n), in any
// order and on any thread, returning once all have run. Callers on several threads may
// loop at once. On macOS the user-initiated global dispatch queue runs it.

#include <cstddef>

namespace vxg::platform {

using ApplyBody = void (*)(void* context, size_t index);

void parallel_apply(size_t n, void* context, ApplyBody body);

}  // namespace vxg::platform
