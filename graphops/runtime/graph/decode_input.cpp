/*
 * Copies host bytes into a graph tensor after one bounds check, queued on the active backend when
 * it is CUDA and through the tensor's own buffer otherwise.
 */
#include "runtime/graph/decode_input.h"

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

void decode_input_set_range_async(ggml_tensor* tensor, const void* data, size_t offset, size_t bytes) {
    if (!tensor || !data || bytes == 0) return;
    // Tests bytes against the room left after offset, because offset + bytes could wrap around
    // size_t.
    if (!tensor->buffer || offset > ggml_nbytes(tensor) || bytes > ggml_nbytes(tensor) - offset) return;
    ggml_backend_t backend = active_backend();
    if (g_backend_type.load() == kBackendCuda && backend) {
        ggml_backend_tensor_set_async(backend, tensor, data, offset, bytes);
        return;
    }
    ggml_backend_tensor_set(tensor, data, offset, bytes);
}

void decode_input_set_async(ggml_tensor* tensor, const void* data, size_t bytes) {
    decode_input_set_range_async(tensor, data, 0, bytes);
}

}  // namespace vxg
