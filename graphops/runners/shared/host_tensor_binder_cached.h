#pragma once
// The binder of the diffusion decoders: the rank's device copy from 4096 bytes, else a
// cached zero-copy wrap, else an upload queued until the graph is allocated.

#include <cstddef>

#include "runners/shared/host_tensor_binder.h"

namespace vxg {

// Nothing for a null tensor or host. usage: the ggml buffer usage of the device copy.
// Every way it takes belongs to the rank's cache, none to the call.
void bind_host_tensor_cached(HostBindContext& bc, ggml_tensor* tensor, const void* host, size_t bytes, int usage);

}  // namespace vxg
