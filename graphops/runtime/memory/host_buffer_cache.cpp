/*
 * Finds or makes the device buffer that stands for a host pointer, and places tensors in it. A
 * bind first tries a placement recorded in the entry, then looks through preloaded weights and
 * host_buffers, and only then wraps the host memory or allocates a device copy. Entries that do
 * not match the request are dropped on the way. Preloaded entries are guarded by preload_mutex and
 * the others by cache_mutex; the two are taken one after the other here, not nested. Buffers the
 * cache hands out are pinned while the mutex is held, so they survive a later drop as long as the
 * caller's scope is open.
 */
#include "runtime/memory/host_buffer_cache.h"

#include <cstdio>

#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/cache_entries.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/core/device_props.h"
#include "runtime/lifecycle/invalidation_hooks.h"
#include "runtime/memory/offload_lru.h"
#include "runtime/core/vram_log.h"

namespace vxg {

namespace {
constexpr double kMiB = 1024.0 * 1024.0;

// Keeps the caller's count and the buffer's real size apart. A count of SIZE_MAX for a 16384-byte
// tensor gives host_bytes SIZE_MAX, which later lookups must match exactly, while buffer_bytes
// tells what the buffer can hold.
CachedHostBuffer make_entry(ggml_backend_buffer_t buffer, size_t bytes, int32_t kind) {
    CachedHostBuffer e;
    e.buffer = buffer;
    e.host_bytes = bytes;
    e.buffer_bytes = ggml_backend_buffer_get_size(buffer);
    e.kind = kind;
    return e;
}

// Where tensor goes in a cached entry: the host address inside a wrap, the base of a copy.
void* entry_base(const CachedHostBuffer& e, const void* host) {
    return e.kind == kCachedWrap ? const_cast<void*>(host) : ggml_backend_buffer_get_base(e.buffer);
}

// Runs fn on the entry for host that holds buffer (preloaded first), under its mutex.
template <class F>
void with_entry_holding(const void* host, ggml_backend_buffer_t buffer, F&& fn) {
    // The lock is released between the calls that use this helper, so the entry may have been
    // replaced since. Comparing the buffer keeps fn off a successor's fields; with no match fn
    // does not run. fn runs under a non-recursive mutex and must not call back into functions that
    // lock it.
    DeviceState& st = active_state();
    {
        std::lock_guard<std::mutex> lock(st.preload_mutex);
        auto it = st.preloaded.find(host);
        if (it != st.preloaded.end() && it->second.buffer == buffer) {
            fn(it->second);
            return;
        }
    }
    std::lock_guard<std::mutex> lock(st.cache_mutex);
    auto it = st.host_buffers.find(host);
    if (it != st.host_buffers.end() && it->second.buffer == buffer) fn(it->second);
}

// The fast path: a placement recorded for a tensor of this allocation size.
bool bind_recorded(const CachedHostBuffer& e, ggml_tensor* tensor, size_t bytes) {
    // The caller holds the entry's mutex. Both fields must be set: a bind that creates a copy
    // records only the size, and the address follows at the next bind or through
    // record_bound_addr.
    if (e.host_bytes != bytes || e.bound_size == 0 || !e.bound_data) return false;
    // The same host and count can come with a larger tensor: 4096 bytes bound as I8 and then asked
    // for 8192 bytes of F32 must not take the recorded place.
    if (ggml_backend_buffer_get_alloc_size(e.buffer, tensor) != e.bound_size) return false;
    if (!placement_fits(e.buffer, e.bound_data, tensor)) return false;
    tensor->buffer = e.buffer;
    tensor->data = e.bound_data;
    pin_for_current_scope(active_rank_index(), e.buffer);
    return true;
}
}  // namespace

// Settles the span to wrap, checks that the device may wrap it, then reuses a cached wrap or makes
// a new one. out is null on every failure.
bool try_get_host_ptr_buffer(ggml_backend_t backend, ggml_backend_dev_t device, const void* host, size_t bytes,
                             bool use_cache, ggml_backend_buffer_t& out, bool allow_gpu, const ggml_tensor* fit) {
    out = nullptr;
    if (!device || !host || bytes == 0) return false;
    // What the wrap must span: the tensor's need at host (a shorter count cannot hold it),
    // else the caller's span itself.
    size_t span = bytes;
    if (fit) {
        ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(device);
        span = buft ? ggml_backend_buft_get_alloc_size(buft, fit) : ggml_nbytes(fit);
        // For a 16384-byte need, a count of SIZE_MAX wraps 16384 bytes and a count of 16383 is
        // refused.
        if (span == 0 || span > bytes) return false;
    }
    const bool eligible = allow_gpu ? host_ptr_buffer_capable(backend, device, host, span)
                                    : can_use_host_ptr_buffer(backend, device, host, span);
    if (!eligible) return false;
    DeviceState& st = active_state();
    const int rank = active_rank_index();
    if (use_cache) {
        std::lock_guard<std::mutex> lock(st.cache_mutex);
        auto it = st.host_buffers.find(host);
        // The count must match exactly, but the buffer may be longer than this span. A wrap made
        // for a smaller tensor under the same count is too short and gets replaced below.
        if (it != st.host_buffers.end() && it->second.kind == kCachedWrap && it->second.host_bytes == bytes &&
            it->second.buffer_bytes >= span) {
            out = it->second.buffer;
            if (st.offloadable.count(host)) offloadable_lru_touch_locked(host);
            pin_for_current_scope(rank, out);
            return true;
        }
    }
    ggml_backend_buffer_t buffer = ggml_backend_dev_buffer_from_host_ptr(device, const_cast<void*>(host), span, span);
    // An uncached wrap is neither stored nor pinned: the caller owns it and must free it.
    if (!use_cache || !buffer) {
        out = buffer;
        return buffer != nullptr;
    }
    std::lock_guard<std::mutex> lock(st.cache_mutex);
    store_host_buffer_locked(host, make_entry(buffer, bytes, kCachedWrap));
    // Pinned before the eviction below, which passes over pinned buffers; host is handed to that
    // eviction as well, as the entry to keep.
    pin_for_current_scope(rank, buffer);
    if (st.offloadable.count(host)) {
        offloadable_lru_insert_front_locked(host);
        offloadable_evict_to_budget_locked(host);
    }
    out = buffer;
    return true;
}

// Matches device copies only, and by exact count. Preloaded weights and wraps are not reported,
// and a miss leaves out and base null.
bool try_peek_cached_device_copy(const void* host, size_t bytes, ggml_backend_buffer_t& out, void*& base) {
    out = nullptr;
    base = nullptr;
    if (!host || bytes == 0) return false;
    DeviceState& st = active_state();
    std::lock_guard<std::mutex> lock(st.cache_mutex);
    auto it = st.host_buffers.find(host);
    if (it == st.host_buffers.end() || it->second.kind != kCachedCopy || it->second.host_bytes != bytes ||
        !it->second.buffer)
        return false;
    out = it->second.buffer;
    base = ggml_backend_buffer_get_base(out);
    pin_for_current_scope(active_rank_index(), out);
    return true;
}

// Tries the preloaded entry, then the host_buffers entry, then makes a wrap or a copy. A stale
// entry is dropped before its replacement is made, so a failure further down, such as a spent
// budget, leaves host with no entry.
bool try_get_cacheable_tensor_buffer(ggml_backend_t backend, ggml_backend_dev_t device, ggml_tensor* tensor,
                                     const void* host, size_t bytes, ggml_backend_buffer_t& out, void*& base,
                                     bool& created, int usage) {
    out = nullptr;
    base = nullptr;
    created = false;
    if (!backend || !device || !tensor || !host || bytes == 0) return false;
    // Memory shorter than the tensor can be neither wrapped nor copied in full.
    if (bytes < ggml_nbytes(tensor)) return false;
    DeviceState& st = active_state();
    const int rank = active_rank_index();

    const DeviceStaticProps props = get_device_static_props(device);
    // A GPU wraps only weights, only on Metal, and only when the device takes host pointers and
    // host is aligned for it. Devices that are not GPUs take the wrap path for any usage.
    const bool wrap_ok = usage == GGML_BACKEND_BUFFER_USAGE_WEIGHTS && g_backend_type.load() == kBackendMetal &&
                         props.buffer_from_host_ptr &&
                         is_pointer_aligned(host, get_host_ptr_alignment(backend, device));
    const bool use_wrap = !device_is_gpu(device) || wrap_ok;

    {
        std::lock_guard<std::mutex> lock(st.preload_mutex);
        auto it = st.preloaded.find(host);
        if (it != st.preloaded.end()) {
            CachedHostBuffer& e = it->second;
            void* at = ggml_backend_buffer_get_base(e.buffer);
            if (e.host_bytes == bytes && placement_fits(e.buffer, at, tensor)) {
                out = e.buffer;
                base = at;
                pin_for_current_scope(rank, out);
                return true;
            }
            if (vram_log_enabled()) {
                std::fprintf(stderr,
                             "[VXVRAM] preloaded weight dropped: cached %zu B / buffer %zu B, requested %zu B, need %zu "
                             "B\n",
                             static_cast<size_t>(e.host_bytes), static_cast<size_t>(e.buffer_bytes), bytes,
                             ggml_backend_buffer_get_alloc_size(e.buffer, tensor));
                std::fflush(stderr);
            }
            // Falls through to host_buffers after this. A buffer that a running graph has pinned
            // is freed only with its last pin.
            drop_preloaded_locked(it);
        }
    }
    {
        std::lock_guard<std::mutex> lock(st.cache_mutex);
        auto it = st.host_buffers.find(host);
        if (it != st.host_buffers.end()) {
            CachedHostBuffer& e = it->second;
            void* at = entry_base(e, host);
            // The kind is compared too, since it depends on usage: on Metal the same pointer may
            // be wrapped as a weight and later need a copy for compute.
            if (e.kind == (use_wrap ? kCachedWrap : kCachedCopy) && e.host_bytes == bytes &&
                placement_fits(e.buffer, at, tensor)) {
                out = e.buffer;
                base = at;
                pin_for_current_scope(rank, out);
                return true;
            }
            drop_host_buffer_locked(it);
        }
    }

    if (use_wrap) {
        ggml_backend_buffer_t wrap = nullptr;
        if (!try_get_host_ptr_buffer(nullptr, device, host, bytes, true, wrap, wrap_ok, tensor)) return false;
        // A wrap shorter than the tensor cannot hold it: drop it rather than place past its end.
        if (!placement_fits(wrap, host, tensor)) {
            // Takes the cache's mutexes itself, so neither may be held at this point.
            invalidate_cached_buffer(host);
            return false;
        }
        out = wrap;
        base = const_cast<void*>(host);
        return true;
    }

    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    if (!buft) return false;
    // Sized by the tensor, not by bytes, which may be far larger than the memory the caller really
    // has.
    const size_t size = ggml_backend_buft_get_alloc_size(buft, tensor);
    {
        std::lock_guard<std::mutex> lock(st.cache_mutex);
        // A budget of 0 means no limit. With a budget of 1048576 and 943718 bytes resident, a
        // request for 209715 would reach 1153433 and is refused before anything is allocated.
        if (st.device_copy_budget > 0 &&
            static_cast<uint64_t>(st.device_copy_resident_bytes) + size > static_cast<uint64_t>(st.device_copy_budget))
            return false;
    }
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, size);
    if (!buffer) return false;
    ggml_backend_buffer_set_usage(buffer, static_cast<ggml_backend_buffer_usage>(usage));
    void* at = ggml_backend_buffer_get_base(buffer);
    if (!placement_fits(buffer, at, tensor)) {
        // Freed directly: no entry and no pin refers to it yet.
        ggml_backend_buffer_free(buffer);
        return false;
    }
    int64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(st.cache_mutex);
        // Stored and pinned under one lock, so no other thread can drop the entry in between and
        // free the buffer.
        store_host_buffer_locked(host, make_entry(buffer, bytes, kCachedCopy));
        pin_for_current_scope(rank, buffer);
        total = st.device_copy_resident_bytes;
    }
    if (vram_log_enabled()) {
        char label[64];
        std::snprintf(label, sizeof label, "devcopy(total=%.1fMB)", static_cast<double>(total) / kMiB);
        vram_log(label, static_cast<int64_t>(size));
    }
    out = buffer;
    base = at;
    created = true;
    return true;
}

bool try_bind_cached_tensor(ggml_backend_t backend, ggml_backend_dev_t device, ggml_tensor* tensor, const void* host,
                            size_t bytes, bool& needs_upload, int usage) {
    needs_upload = false;
    // A tensor that already has a place, or is a view of another, is left untouched.
    if (!tensor || tensor->buffer || tensor->data || tensor->view_src) return false;
    DeviceState& st = active_state();
    {
        // On these two fast paths needs_upload stays false, because a recorded address belongs to
        // a buffer bound before.
        std::lock_guard<std::mutex> lock(st.preload_mutex);
        auto it = st.preloaded.find(host);
        if (it != st.preloaded.end() && bind_recorded(it->second, tensor, bytes)) return true;
    }
    {
        std::lock_guard<std::mutex> lock(st.cache_mutex);
        auto it = st.host_buffers.find(host);
        if (it != st.host_buffers.end() && bind_recorded(it->second, tensor, bytes)) return true;
    }

    ggml_backend_buffer_t buffer = nullptr;
    void* base = nullptr;
    bool created = false;
    if (!try_get_cacheable_tensor_buffer(backend, device, tensor, host, bytes, buffer, base, created, usage))
        return false;
    const uint64_t need = ggml_backend_buffer_get_alloc_size(buffer, tensor);

    // An existing buffer whose last placement had the same allocation size takes the tensor
    // without place_tensor. Recording the address here is what opens the fast path to the next
    // bind: a new copy is placed at the first bind, gets its address at the second and is found by
    // bind_recorded at the third.
    if (!created) {
        bool recorded = false;
        with_entry_holding(host, buffer, [&](CachedHostBuffer& e) { recorded = e.bound_size == need; });
        if (recorded) {
            tensor->buffer = buffer;
            tensor->data = base;
            record_bound_addr(host, buffer, base);
            return true;
        }
    }
    if (!place_tensor(buffer, tensor, base)) {
        // Drops the entry so that the next bind starts afresh instead of meeting the same failed
        // placement.
        invalidate_cached_buffer(host);
        return false;
    }
    with_entry_holding(host, buffer, [&](CachedHostBuffer& e) { e.bound_size = need; });
    // A new copy holds no data until the caller uploads it, so its address is not recorded yet.
    if (created) needs_upload = true;
    else record_bound_addr(host, buffer, base);
    return true;
}

void record_bound_addr(const void* host, ggml_backend_buffer_t buffer, void* data) {
    with_entry_holding(host, buffer, [&](CachedHostBuffer& e) { e.bound_data = data; });
}

bool invalidate_cached_buffer(const void* host) {
    if (!host) return false;
    // Runs before any lock is taken, and also when nothing turns out to be cached for host.
    notify_weight_invalidated(host);
    DeviceState& st = active_state();
    {
        std::lock_guard<std::mutex> lock(st.preload_mutex);
        auto it = st.preloaded.find(host);
        if (it != st.preloaded.end()) {
            drop_preloaded_locked(it);
            return true;
        }
    }
    std::lock_guard<std::mutex> lock(st.cache_mutex);
    auto it = st.host_buffers.find(host);
    if (it == st.host_buffers.end()) return false;
    drop_host_buffer_locked(it);
    return true;
}

}  // namespace vxg
