#pragma once
// The binder of the verification, draft and forward runners: the rank's device copy of a
// region from a size threshold, else a cached zero-copy wrap from 4096 bytes, else an
// upload queued until the graph is allocated.

#include <cstddef>

#include "runners/shared/host_tensor_binder.h"

namespace vxg {

// The dense verification keeps even small norm vectors on the device.
constexpr size_t kCachedBindSmallThreshold = 512;
constexpr size_t kCachedBindThreshold = 4096;

// Nothing for a null tensor or host. threshold: the smallest region tried as a device
// copy; usage: the ggml buffer usage of that copy. Never fails: every refusal falls
// through to the next way, the last being bc.uploads.
void bind_host_tensor_try_cached(HostBindContext& bc, size_t threshold, ggml_tensor* tensor, const void* host,
                                 size_t bytes, int usage);

}  // namespace vxg
