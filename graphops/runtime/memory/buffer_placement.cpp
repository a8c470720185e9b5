/*
 * Checks by address arithmetic that a tensor fits in a backend buffer, and allocates it there only
 * if it passes and has no storage yet.
 */
#include "runtime/memory/buffer_placement.h"

#include <cstdint>

namespace vxg {

bool placement_fits(ggml_backend_buffer_t buffer, const void* addr, const ggml_tensor* tensor) {
    if (!buffer || !addr || !tensor) return false;
    const auto base = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(buffer));
    const auto at = reinterpret_cast<uintptr_t>(addr);
    const size_t size = ggml_backend_buffer_get_size(buffer);
    const size_t need = ggml_backend_buffer_get_alloc_size(buffer, tensor);
    // ggml compares against base + size: a buffer that wraps the address space fits nothing.
    if (size > UINTPTR_MAX - base) return false;
    // Uses subtractions so that no sum can overflow. With base 1000, size 256 and address 1200, 56
    // bytes are left, so a tensor needing 64 is refused.
    return at >= base && at - base <= size && need <= size - (at - base);
}

bool place_tensor(ggml_backend_buffer_t buffer, ggml_tensor* tensor, void* addr) {
    // A view takes its storage from view_src, so it is refused like a tensor that already has a
    // buffer or data.
    if (!tensor || tensor->buffer || tensor->data || tensor->view_src) return false;
    if (!placement_fits(buffer, addr, tensor)) return false;
    return ggml_backend_tensor_alloc(buffer, tensor, addr) == GGML_STATUS_SUCCESS;
}

}  // namespace vxg
