/*
 * Ends a compute by waiting and copying the result to the host, or by queueing the copy and
 * flagging the work as pending.
 */
#include "runtime/compute_download.h"

#include "ggml-backend.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/runtime_state.h"

namespace vxg {

void finalize_compute_with_download(ggml_tensor* tensor, void* host, size_t bytes) {
    // Without a target only the copy is skipped; the wait or flag still happens.
    const bool given = tensor && host && bytes != 0;
    if (g_async_compute_enabled.load() && g_backend_type.load() == kBackendMetal) {
        if (given) ggml_backend_tensor_get_async(active_backend(), tensor, host, 0, bytes);
        g_pending_gpu_work.store(true, std::memory_order_release);
        return;
    }
    synchronize_checked(active_backend());
    if (given) ggml_backend_tensor_get(tensor, host, 0, bytes);
}

}  // namespace vxg
