/*
 * Moves bytes between a host pointer's cached device copy and the host memory itself. Both entry
 * points take the same path: find and pin the copy, check the request against its sizes, lay a
 * byte tensor over the buffer, pass the host read barrier, transfer, then synchronize the backend.
 * The scope opens before the lookup because its pin alone keeps the buffer alive once cache_mutex
 * is released.
 */
#include "runtime/memory/cache_sync.h"

#include <algorithm>

#include "runtime/core/backend.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/cache_entries.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/graph/compute.h"
#include "runtime/core/handles.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/span_math.h"

namespace vxg {

namespace {
constexpr uint64_t kCopyContextBytes = 64 * 1024;

struct CopySource {
    ggml_backend_buffer_t buffer = nullptr;
    uint64_t host_bytes = 0;
    uint64_t buffer_bytes = 0;
};

// host's device copy, pinned into scope so that no other thread frees it mid-copy.
bool find_device_copy(const void* host, CachePinScope& scope, CopySource& out) {
    DeviceState& st = active_state();
    std::lock_guard<std::mutex> lock(st.cache_mutex);
    auto it = st.host_buffers.find(host);
    if (it == st.host_buffers.end() || it->second.kind != kCachedCopy || !it->second.buffer) return false;
    out = {it->second.buffer, it->second.host_bytes, it->second.buffer_bytes};
    // Pinned while cache_mutex is still held: after that another thread may drop the entry, and an
    // unpinned buffer would be freed under the copy.
    pin_for_current_scope(active_rank_index(), out.buffer);
    return true;
}

// A 1-D I8 tensor over the first n bytes of buffer.
ggml_tensor* byte_view(PooledContextHandle& ctx, ggml_backend_buffer_t buffer, uint64_t n) {
    if (!ctx.init(kCopyContextBytes)) return nullptr;
    ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, static_cast<int64_t>(n));
    void* base = ggml_backend_buffer_get_base(buffer);
    if (!t || !base || !place_tensor(buffer, t, base)) return nullptr;
    return t;
}
}  // namespace

bool sync_cached_buffer_to_host(const void* host, size_t bytes) {
    if (!host || bytes == 0) return true;
    CachePinScope scope;
    CopySource src;
    if (!find_device_copy(host, scope, src)) return true;
    // Both sizes matter: an entry may carry a caller count of SIZE_MAX over a 16384-byte buffer,
    // so host_bytes alone would let a read run past the copy.
    if (bytes > src.host_bytes || bytes > src.buffer_bytes) return false;
    PooledContextHandle ctx;
    ggml_tensor* t = byte_view(ctx, src.buffer, bytes);
    if (!t) return false;
    // The copy may still be written by pending work.
    host_read_barrier();
    ggml_backend_tensor_get(t, const_cast<void*>(host), 0, bytes);
    synchronize_checked(active_backend());
    return true;
}

bool cached_buffer_ranges(const void* host, const int64_t* offsets, const int64_t* lengths, int count, bool download) {
    if (!host || count <= 0) return true;
    if (!offsets || !lengths) return false;
    CachePinScope scope;
    CopySource src;
    if (!find_device_copy(host, scope, src)) return true;
    const uint64_t limit = std::min(src.host_bytes, src.buffer_bytes);
    // Every range is checked before the first transfer, so a bad last range leaves both sides
    // untouched.
    for (int i = 0; i < count; ++i)
        if (!range_within(offsets[i], lengths[i], static_cast<int64_t>(limit))) return false;
    PooledContextHandle ctx;
    // The view starts at the buffer's base, so a range's offset serves unchanged for tensor and
    // host.
    ggml_tensor* t = byte_view(ctx, src.buffer, limit);
    if (!t) return false;
    host_read_barrier();
    auto* bytes = static_cast<char*>(const_cast<void*>(host));
    for (int i = 0; i < count; ++i) {
        if (lengths[i] == 0) continue;
        const auto off = static_cast<size_t>(offsets[i]), len = static_cast<size_t>(lengths[i]);
        if (download) ggml_backend_tensor_get(t, bytes + off, off, len);
        else ggml_backend_tensor_set(t, bytes + off, off, len);
    }
    synchronize_checked(active_backend());
    return true;
}

}  // namespace vxg
