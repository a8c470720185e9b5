#include "media/wan/wan_bind.h"

#include <algorithm>

#include "runners/shared/host_tensor_binder.h"
#include "runtime/core/backend.h"
#include "runtime/core/env_settings.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/host_buffer_cache.h"

namespace vxg::wan {

bool wan_resident_enabled() { return !env_switch_default_off("VX_WAN_NO_RESIDENT"); }

WanBind::WanBind(ggml_context* c) : ctx(c), device(active_device()) {}

void WanBind::bind(ggml_tensor* tensor, const void* host, size_t bytes) {
    if (!tensor || !host) return;
    bytes = bound_bytes(tensor, bytes);
    if (bytes >= kResidentMinBytes && wan_resident_enabled()) {
        ggml_backend_buffer_t buffer = nullptr;
        void* base = nullptr;
        bool created = false;
        if (try_get_cacheable_tensor_buffer(active_backend(), device, tensor, host, bytes, buffer, base, created,
                                            GGML_BACKEND_BUFFER_USAGE_WEIGHTS) &&
            buffer && place_tensor(buffer, tensor, base)) {
            if (created) {
                // A new copy still lacks its bytes; device work in flight may hold the
                // memory it was carved from.
                if (!barrier_done) {
                    host_read_barrier();
                    barrier_done = true;
                }
                ggml_backend_tensor_set(tensor, host, 0, bytes);
            }
            // Device copies can be dropped behind a kept graph's back; wrapped host memory
            // lives as long as the caller's.
            if (!ggml_backend_buffer_is_host(buffer)) resident.push_back({host, bytes, buffer, tensor->data});
            return;
        }
        // Whatever the cache held for this memory no longer serves it.
        invalidate_cached_buffer(host);
    }
    // An input keeps its own place in the compute buffer: no other node reuses it.
    ggml_set_input(tensor);
    uploads.push_back({tensor, host, bytes});
}

bool wan_resident_still_cached(const std::vector<WanResident>& resident) {
    for (const WanResident& r : resident) {
        ggml_backend_buffer_t buffer = nullptr;
        void* base = nullptr;
        if (!try_peek_cached_device_copy(r.host, r.bytes, buffer, base) || buffer != r.buffer || base != r.data)
            return false;
    }
    return true;
}

WanGraphAllocator::WanGraphAllocator() {
    ggml_backend_t backend = active_backend();
    if (backend) galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
}

WanGraphAllocator::~WanGraphAllocator() {
    if (galloc_) ggml_gallocr_free(galloc_);
}

bool WanGraphAllocator::allocate(ggml_cgraph* graph) { return galloc_ && ggml_gallocr_alloc_graph(galloc_, graph); }

void wan_write_upload(const WanUpload& u) {
    if (!u.tensor || !u.tensor->buffer || !u.host) return;
    const size_t n = ggml_nbytes(u.tensor);
    ggml_backend_tensor_set(u.tensor, u.host, 0, u.bytes < n ? static_cast<size_t>(u.bytes) : n);
}

void wan_upload(const WanBind& bind, const std::vector<WanUpload>& inputs) { wan_upload(bind.uploads, inputs); }

void wan_upload(const std::vector<WanUpload>& queued, const std::vector<WanUpload>& inputs) {
    host_read_barrier();
    for (const WanUpload& u : queued) wan_write_upload(u);
    for (const WanUpload& u : inputs) wan_write_upload(u);
}

bool wan_compute(ggml_cgraph* graph) {
    return graph_compute_checked(active_backend(), graph) == GGML_STATUS_SUCCESS;
}

void wan_synchronize() { synchronize_checked(active_backend()); }

}  // namespace vxg::wan
