/*
 * Copies a byte range into staging, from a cached device copy if one can be bound, else from the
 * host. It returns false only for a null host. The caller keeps offset + bytes within whole.
 */
#include "runners/shared/arena_host_source.h"

#include <cstdint>
#include <cstring>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/memory/host_buffer_cache.h"

namespace vxg {

bool arena_read_host_source(const void* host, size_t offset, size_t bytes, size_t whole, void* staging,
                            bool host_only) {
    if (!host) return false;
    if (bytes == 0) return true;
    ggml_backend_buffer_t copy = nullptr;
    void* base = nullptr;
    if (!host_only && try_peek_cached_device_copy(host, whole, copy, base)) {
        ggml_init_params params{ggml_tensor_overhead() + 64, nullptr, true};
        if (ggml_context* ctx = ggml_init(params)) {
            ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, int64_t(whole));
            const bool placed = ggml_backend_tensor_alloc(copy, t, base) == GGML_STATUS_SUCCESS;
            if (placed) {
                ggml_backend_tensor_get(t, staging, offset, bytes);
                // Only the range just read is written back, so the rest of the host buffer may
                // stay older. The memory behind host must be writable despite its const type.
                std::memcpy(static_cast<uint8_t*>(const_cast<void*>(host)) + offset, staging, bytes);
            }
            ggml_free(ctx);
            if (placed) return true;
        }
    }
    std::memcpy(staging, static_cast<const uint8_t*>(host) + offset, bytes);
    return true;
}

}  // namespace vxg
