/*
 * Delivers one result tensor to host memory, either by an asynchronous get left in flight or by a
 * blocking get after a synchronise.
 */
#include "runtime/graph/compute_finalize_download.h"

#include <utility>

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

void finalize_compute_with_download(ggml_tensor* tensor, void* host, size_t bytes, GraphResources* keep) {
    ggml_backend_t backend = active_backend();
    const bool download = tensor && host && bytes != 0;
    if (g_async_compute_enabled.load() && g_backend_type.load() == kBackendMetal) {
        if (download && backend) ggml_backend_tensor_get_async(backend, tensor, host, 0, bytes);
        // The move empties *keep for the caller, so the graph outlives the queued get until
        // synchronize_checked releases it.
        if (keep) hold_until_synchronized(backend, std::move(*keep));
        g_pending_gpu_work.store(true, std::memory_order_release);
        return;
    }
    synchronize_checked(backend);
    if (download) ggml_backend_tensor_get(tensor, host, 0, bytes);
}

}  // namespace vxg
