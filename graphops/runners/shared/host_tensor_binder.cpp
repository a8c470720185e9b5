/*
 * Finds memory for a graph tensor by trying the rank's device copy, then a wrap of the caller's
 * memory, then a queued upload. The context carries the queues between the steps of a call.
 * Binding comes before the graph is allocated, uploads after it, because a queued tensor has no
 * memory until then. Write-backs follow the compute and concern only caches that ended up in call
 * memory.
 */
#include "runners/shared/host_tensor_binder.h"

#include <algorithm>

#include "runtime/core/backend.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/graph/compute.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/memory/tensor_upload.h"

namespace vxg {

namespace {

constexpr size_t kCacheableMinBytes = 4096;

// A zero-copy wrap of the caller's memory; false when the device cannot read it in place.
bool wrap_host(HostBindContext& bc, ggml_tensor* tensor, const void* host, size_t bytes, bool cacheable) {
    ggml_backend_buffer_t buffer = nullptr;
    if (!try_get_host_ptr_buffer(bc.backend, bc.device, host, bytes, cacheable, buffer, false) || !buffer)
        return false;
    // The call takes ownership before the tensor is placed, so the wrap is released with the
    // context even if placing fails. A cacheable wrap is left to the cache.
    if (!cacheable) bc.buffers.emplace_back(buffer);
    return place_tensor(buffer, tensor, const_cast<void*>(host));
}

}  // namespace

HostBindContext::HostBindContext() : backend(active_backend()), device(active_device()) {}

size_t bound_bytes(const ggml_tensor* tensor, size_t bytes) { return std::min(bytes, ggml_nbytes(tensor)); }

namespace {

// The rank's device copy (or cached wrap) of host; false when it cannot hold tensor.
bool bind_cached(HostBindContext& bc, ggml_tensor* tensor, const void* host, size_t bytes, int usage) {
    ggml_backend_buffer_t buffer = nullptr;
    void* base = nullptr;
    bool created = false;
    if (!try_get_cacheable_tensor_buffer(bc.backend, bc.device, tensor, host, bytes, buffer, base, created, usage) ||
        !buffer)
        return false;
    if (!place_tensor(buffer, tensor, base)) {
        // The entry may be new and still unfilled. If it stayed, a later bind would find it, see
        // created as false and never queue its contents.
        invalidate_cached_buffer(host);
        return false;
    }
    // A copy found in the cache already holds its data, so only a new one is filled.
    if (created) bc.uploads.push_back({tensor, host, bytes});
    return true;
}

}  // namespace

void bind_host_tensor(HostBindContext& bc, ggml_tensor* tensor, const void* host, size_t bytes, bool cacheable,
                      int usage) {
    if (!tensor || !host) return;
    bytes = bound_bytes(tensor, bytes);
    if (cacheable && bytes >= kCacheableMinBytes) {
        if (bind_cached(bc, tensor, host, bytes, usage)) return;
    } else if (bytes < kCacheableMinBytes) {
        bc.uploads.push_back({tensor, host, bytes});
        return;
    }
    // Reached by call-only memory of 4096 bytes or more, and by cacheable memory that got no
    // device copy.
    if (!wrap_host(bc, tensor, host, bytes, cacheable)) bc.uploads.push_back({tensor, host, bytes});
}

void bind_written_cache(HostBindContext& bc, ggml_tensor* tensor, const void* host, size_t bytes) {
    if (!tensor || !host) return;
    bytes = bound_bytes(tensor, bytes);
    if (bind_cached(bc, tensor, host, bytes, GGML_BACKEND_BUFFER_USAGE_COMPUTE)) return;
    // The graph then writes straight into the caller's memory, so nothing is queued for
    // write-back.
    if (wrap_host(bc, tensor, host, bytes, true)) return;
    bc.uploads.push_back({tensor, host, bytes});
    bc.write_backs.push_back({tensor, host, bytes});
}

void write_back_call_caches(const HostBindContext& bc) {
    if (bc.write_backs.empty()) return;
    // The downloads below must not start while the backend may still be writing the rows.
    synchronize_checked(bc.backend);
    for (const HostUpload& w : bc.write_backs)
        ggml_backend_tensor_get(w.tensor, const_cast<void*>(w.host), 0, std::min(w.bytes, ggml_nbytes(w.tensor)));
}

bool perform_host_uploads(const HostBindContext& bc) {
    // A caller's byte count may exceed what its tensor holds (padded weights).
    for (const HostUpload& u : bc.uploads)
        if (!upload_to_tensor(u.tensor, u.host, std::min(u.bytes, ggml_nbytes(u.tensor)))) return false;
    return true;
}

}  // namespace vxg
