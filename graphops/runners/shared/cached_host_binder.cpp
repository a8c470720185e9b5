/*
 * Binds a host region to a tensor by the first way that accepts it, and otherwise leaves it in the
 * call's upload queue. Queued entries keep the host pointer, so that memory must live until the
 * upload.
 */
#include "runners/shared/cached_host_binder.h"

#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/host_buffer_cache.h"

namespace vxg {

namespace {

constexpr size_t kZeroCopyMinBytes = 4096;

}  // namespace

void bind_host_tensor_try_cached(HostBindContext& bc, size_t threshold, ggml_tensor* tensor, const void* host,
                                 size_t bytes, int usage) {
    if (!tensor || !host) return;
    bytes = bound_bytes(tensor, bytes);
    // A 1 KiB region is tried as a device copy with threshold 512, but with 4096 it skips both
    // cached ways and is queued.
    if (bytes >= threshold) {
        bool needs_upload = false;
        if (try_bind_cached_tensor(bc.backend, bc.device, tensor, host, bytes, needs_upload, usage)) {
            if (needs_upload) bc.uploads.push_back({tensor, host, bytes});
            return;
        }
    }
    if (bytes >= kZeroCopyMinBytes) {
        // The wrap stays in the rank's host-buffer cache, not in the call.
        ggml_backend_buffer_t buffer = nullptr;
        if (try_get_host_ptr_buffer(bc.backend, bc.device, host, bytes, true, buffer, false) && buffer &&
            place_tensor(buffer, tensor, const_cast<void*>(host)))
            return;
    }
    bc.uploads.push_back({tensor, host, bytes});
}

}  // namespace vxg
