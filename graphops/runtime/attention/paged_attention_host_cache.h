#pragma once
// The device paged-attention path's per-thread wraps of caller query and output memory.

#include <cstddef>
#include <cstdint>

#include "ggml.h"

namespace vxg {

// Places t at address through a cached host-pointer buffer over [address, address +
// bytes) on the active rank's device. False (t untouched) when the device cannot wrap
// the memory: null or zero, misaligned, no device or no host-pointer buffers.
bool bind_paged_host_ptr(ggml_tensor* t, void* address, size_t bytes);

// Frees the calling thread's wraps.
void free_paged_host_ptr_cache();

// Tests: wraps held by the calling thread, and how many were ever created.
int paged_host_ptr_count();
int64_t paged_host_ptr_creations();

}  // namespace vxg
