#pragma once
// The binder of the Gemma 4 single-token decoders: the rank's resident device copy of
// cacheable regions of 4096 bytes or more, else a zero-copy wrap, else an upload queued
// until the graph is allocated. It is the runners' shared host-tensor binder.

#include "runners/shared/host_tensor_binder.h"

namespace vxg {

inline void bind_host_tensor_resident(HostBindContext& bc, ggml_tensor* tensor, const void* host, size_t bytes,
                                      bool cacheable, int usage) {
    bind_host_tensor(bc, tensor, host, bytes, cacheable, usage);
}

}  // namespace vxg
