/*
 * Gives a graph tensor its host data, trying a bind without a copy first and queueing a copy when
 * that is not possible. The queue is filled while the graph is built and has no effect until
 * upload_host_bindings runs.
 */
#include "runners/gptoss_bind.h"

#include "runtime/backend.h"
#include "runtime/host_buffer_cache.h"
#include "runtime/upload_redirect.h"

namespace vxg {

namespace {
constexpr size_t kSmallBytes = 4096;
}  // namespace

void bind_host_tensor_resident(const HostTensorBinder& b, ggml_tensor* t, const void* host, size_t bytes,
                               bool cacheable, int usage) {
    if (!t || !host) return;
    ggml_backend_t backend = active_backend();
    if (cacheable && bytes >= kSmallBytes) {
        bool needs_upload = false;
        if (try_bind_cached_tensor(backend, b.device, t, host, bytes, needs_upload, usage)) {
            // The tensor is bound either way; the flag says that its bytes still have to be copied
            // in.
            if (needs_upload) b.uploads.push_back({t, host, bytes});
            return;
        }
    }
    if (bytes >= kSmallBytes) {
        ggml_backend_buffer_t buffer = nullptr;
        if (try_get_host_ptr_buffer(backend, b.device, host, bytes, cacheable, buffer, false) && buffer) {
            // Ownership is recorded before the allocation is tried, so the wrap has an owner even
            // if that fails and the bytes are queued below.
            if (!cacheable) b.owned.emplace_back(buffer);
            if (ggml_backend_tensor_alloc(buffer, t, const_cast<void*>(host)) == GGML_STATUS_SUCCESS) return;
        }
    }
    b.uploads.push_back({t, host, bytes});
}

void HostTensorBinder::operator()(ggml_tensor* t, const void* host, size_t bytes, bool cacheable, int usage) const {
    bind_host_tensor_resident(*this, t, host, bytes, cacheable, usage);
}

void upload_host_bindings(const std::vector<HostBinding>& uploads) {
    for (const HostBinding& u : uploads)
        ggml_backend_tensor_set(u.tensor, resolve_upload_source(u.host), 0, u.bytes);
}

}  // namespace vxg
