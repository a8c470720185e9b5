/*
 * Copies host bytes into a placed ggml tensor, checking the request before it resolves redirects
 * or waits for pending work.
 */
#include "runtime/memory/tensor_upload.h"

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/upload_redirect.h"

namespace vxg {

bool upload_to_tensor(ggml_tensor* tensor, const void* host, size_t bytes) {
    if (!tensor || !host) return false;
    if (bytes == 0) return true;
    // A view's storage belongs to the tensor it views, so placement is judged by that buffer.
    const ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    if (!buf || !tensor->data || bytes > ggml_nbytes(tensor)) return false;
    const void* source = resolve_upload_source(host);
    // The exchange clears the flag, so later uploads skip the wait until it is set again.
    if (g_pending_gpu_work.exchange(false)) synchronize_checked(active_backend());
    ggml_backend_tensor_set(tensor, source, 0, bytes);
    return true;
}

bool upload_binding(const TensorBinding& binding, const void* host, size_t bytes) {
    return upload_to_tensor(binding.base, host, bytes);
}

}  // namespace vxg
