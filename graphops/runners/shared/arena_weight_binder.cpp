/*
 * Places a weight tensor by trying a cached device copy, then a wrap of the host memory, and
 * queues an upload when neither holds the bytes yet.
 */
#include "runners/shared/arena_weight_binder.h"

#include "runtime/memory/host_buffer_cache.h"

namespace vxg {

namespace {
constexpr size_t kCachedWeightBytes = 4096;
}  // namespace

void bind_arena_weight(HostBindContext& bind, ggml_tensor* tensor, const void* host, size_t bytes) {
    if (!tensor || !host) return;
    bytes = bound_bytes(tensor, bytes);
    if (bytes >= kCachedWeightBytes) {
        bool needs_upload = false;
        if (try_bind_cached_tensor(bind.backend, bind.device, tensor, host, bytes, needs_upload,
                                   GGML_BACKEND_BUFFER_USAGE_WEIGHTS)) {
            // A new copy is already bound but still empty, so it falls through to the upload queue
            // at the end.
            if (!needs_upload) return;
        } else {
            ggml_backend_buffer_t wrap = nullptr;
            if (try_get_host_ptr_buffer(bind.backend, bind.device, host, bytes, true, wrap, false) &&
                ggml_backend_tensor_alloc(wrap, tensor, const_cast<void*>(host)) == GGML_STATUS_SUCCESS)
                return;
        }
    }
    bind.uploads.push_back({tensor, host, bytes});
}

}  // namespace vxg
