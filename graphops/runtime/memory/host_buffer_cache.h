#pragma once
// The active rank's device-side holdings per host pointer: zero-copy wraps (kind 0),
// device copies uploaded once (kind 1) and preloaded weights. Every buffer handed out
// here is pinned into the calling thread's CachePinScope, if one is open.

#include <cstddef>

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg {

// A zero-copy wrap of [host, host + bytes). With use_cache the cache owns it and an
// offloadable pointer joins the LRU (evicting others over budget); without, the caller
// owns it. allow_gpu lets a GPU device wrap (weights). With fit, the wrap covers only
// what fit needs at host: bytes is then the caller's count, which may be longer than the
// tensor (or any count at all), and stays the cache's identity of the memory. Without
// fit, bytes is the span wrapped; a span past the end of the address space is refused.
bool try_get_host_ptr_buffer(ggml_backend_t backend, ggml_backend_dev_t device, const void* host, size_t bytes,
                             bool use_cache, ggml_backend_buffer_t& out, bool allow_gpu,
                             const ggml_tensor* fit = nullptr);

// An existing device copy of host with exactly this byte count; creates nothing.
bool try_peek_cached_device_copy(const void* host, size_t bytes, ggml_backend_buffer_t& out, void*& base);

// The buffer that holds host's data for tensor: base is where tensor goes. created says
// a new device copy was made that still needs its bytes. usage: ggml buffer usage.
// bytes is the caller's count for host (its identity here): a count below the tensor's
// need is refused, a longer one is never wrapped or copied past the tensor.
bool try_get_cacheable_tensor_buffer(ggml_backend_t backend, ggml_backend_dev_t device, ggml_tensor* tensor,
                                     const void* host, size_t bytes, ggml_backend_buffer_t& out, void*& base,
                                     bool& created, int usage);

// Places tensor in its cached buffer; needs_upload asks the caller to upload host into it.
bool try_bind_cached_tensor(ggml_backend_t backend, ggml_backend_dev_t device, ggml_tensor* tensor, const void* host,
                            size_t bytes, bool& needs_upload, int usage);

// Remembers data as the placement address in host's entry that holds buffer.
void record_bound_addr(const void* host, ggml_backend_buffer_t buffer, void* data);

// Forgets what the active rank holds for host: a preloaded copy first, else the
// host_buffers entry. Whether an entry was dropped.
bool invalidate_cached_buffer(const void* host);

}  // namespace vxg
