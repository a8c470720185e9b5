/*
 * Makes the ggml tensors of a vision call's weights and inputs and lists those whose bytes still
 * have to be copied. A tensor that finds no placement goes through queue, which marks it as a
 * graph input and notes its host pointer and size; upload copies the list once the graph is
 * allocated. The list holds only pointers, so the host data must stay valid until then.
 */
#include "runtime/vision/vision_weights.h"

#include "runtime/core/backend.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/core/device_props.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/tensor_upload.h"

namespace vxg {

namespace {
constexpr size_t kPlacedWeightMinBytes = 4096;
}

ggml_tensor* VisionWeights::queue(ggml_tensor* t, const void* data) {
    ggml_set_input(t);
    list_.push_back(VisionUpload{t, data, ggml_nbytes(t)});
    return t;
}

ggml_tensor* VisionWeights::cached(const float* data, int64_t ne0, int64_t ne1, NewCopyFill fill) {
    const BoundWeight w = call_.bind_weight(QuantizedWeightDesc{data, GGML_TYPE_F32, ne0, ne1, ne0 * ne1 * 4}, message_);
    if (!w.placed) return queue(w.tensor, data);
    // A copy that already existed is returned without an upload; just a newly created one needs
    // filling.
    if (w.created) {
        if (fill == NewCopyFill::kAfterAlloc) return queue(w.tensor, data);
        host_read_barrier();
        call_.upload_weight(w, "vision encoder");
    }
    return w.tensor;
}

ggml_tensor* VisionWeights::zero_copy(const float* data, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_new_tensor_2d(call_.ctx(), GGML_TYPE_F32, ne0, ne1);
    if (!t) entry_failure(message_);
    const size_t bytes = ggml_nbytes(t);
    ggml_backend_t backend = call_.backend();
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    // A 16 by 32 weight has 2048 bytes and is queued; 32 by 32 has exactly 4096 and passes the
    // size test.
    if (bytes < kPlacedWeightMinBytes || !device || g_backend_type.load() != kBackendMetal ||
        !host_ptr_buffer_capable(backend, device, data, bytes))
        return queue(t, data);
    ggml_backend_buffer_t buffer = nullptr;
    if (!try_get_host_ptr_buffer(backend, device, data, bytes, true, buffer, true)) return queue(t, data);
    if (place_tensor(buffer, t, const_cast<float*>(data))) return t;
    // The buffer was obtained but the tensor could not be placed in it, so the cache entry goes
    // before falling back to a copy.
    invalidate_cached_buffer(data);
    return queue(t, data);
}

ggml_tensor* VisionWeights::input(ggml_type type, const void* data, int64_t n, const char* message) {
    ggml_tensor* t = ggml_new_tensor_1d(call_.ctx(), type, n);
    if (!t) entry_failure(message ? message : message_);
    return queue(t, data);
}

void VisionWeights::upload() {
    for (const VisionUpload& u : list_)
        if (!upload_to_tensor(u.tensor, u.host, u.bytes)) entry_failure("Failed to upload ggml tensor data.");
}

size_t VisionWeights::upload_bytes() const {
    size_t n = 0;
    for (const VisionUpload& u : list_) n += u.bytes;
    return n;
}

}  // namespace vxg
