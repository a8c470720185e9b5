/*
 * Ends a compute either by leaving a zero-copy Metal result in flight and marking pending work, or
 * by synchronising the active backend and downloading the result.
 */
#include "runtime/graph/compute_finalize.h"

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

bool finalize_compute(bool result_zero_copy, ggml_tensor* result, void* host, size_t bytes) {
    if (result_zero_copy && g_async_compute_enabled.load() && g_backend_type.load() == kBackendMetal) {
        // The caller's memory receives the result at the next host read barrier.
        g_pending_gpu_work.store(true, std::memory_order_release);
        return true;
    }
    bool clean;
    {
        ErrorCountCheck check;
        if (ggml_backend_t backend = active_backend()) ggml_backend_synchronize(backend);
        clean = !check.errors_logged();
    }
    // The download runs even when clean is false; the caller learns of the error from the return
    // value.
    if (!result_zero_copy && result && host && bytes != 0) ggml_backend_tensor_get(result, host, 0, bytes);
    return clean;
}

}  // namespace vxg
