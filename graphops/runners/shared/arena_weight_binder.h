#pragma once
// The weight binder of graphs kept across calls in an arena: the rank's device copy of a
// weight, else a cached zero-copy wrap, else an upload into the arena's own buffer.

#include <cstddef>

#include "ggml.h"
#include "runners/shared/host_tensor_binder.h"

namespace vxg {

// Nothing for a null tensor or host. From 4096 bytes the cached device copy (queued for
// upload when new), then a cached wrap of host; smaller regions, and any the device
// cannot place, are queued in bind.uploads.
void bind_arena_weight(HostBindContext& bind, ggml_tensor* tensor, const void* host, size_t bytes);

}  // namespace vxg
