/*
 * Decides where the bytes behind each graph tensor live and queues the copies that have to wait
 * for memory. add places a tensor on a device copy or on the host memory itself, or leaves it to
 * the graph allocation, and flush, run after that allocation, fills what was queued. A graph kept
 * for replay later passes its cached list to the re-check, since its tensors hold fixed device
 * addresses.
 */
#include "runners/qwen4exp/q4e_binder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "runners/shared/host_tensor_binder.h"
#include "runtime/core/backend.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/memory/tensor_upload.h"

namespace vxg::q4e {

Q4eBinder::Q4eBinder() : device(active_device()) {}

namespace {

// The rank's device copy of host for tensor; created: it still needs its bytes.
bool bind_device_copy(ggml_tensor* tensor, const void* host, size_t bytes, int usage, bool& created) {
    ggml_backend_buffer_t buffer = nullptr;
    void* base = nullptr;
    created = false;
    if (!try_get_cacheable_tensor_buffer(active_backend(), active_device(), tensor, host, bytes, buffer, base, created,
                                         usage) ||
        !buffer)
        return false;
    // A tensor that already has a place can't be moved; it counts as bound only if it sits at the
    // copy's base.
    if (tensor->buffer) return tensor->data == base;
    if (!place_tensor(buffer, tensor, base)) {
        // The copy may be new and still without its bytes, so it is not left in the cache for a
        // later lookup to find.
        invalidate_cached_buffer(host);
        return false;
    }
    return true;
}

// As an input and output, the tensor gets memory that ggml's allocator does not reuse for other
// nodes, so its bytes last across replays.
void keep_in_graph(ggml_tensor* tensor) {
    ggml_set_input(tensor);
    ggml_set_output(tensor);
}

}  // namespace

void Q4eBinder::add(ggml_tensor* tensor, const void* host, size_t bytes, int usage) {
    if (!tensor || !host) return;
    bytes = vxg::bound_bytes(tensor, bytes);
    if (usage == 1 && bytes <= kQ4eGraphWeightMax) {
        keep_in_graph(tensor);
        uploads.push_back({tensor, host, bytes});
        return;
    }
    const int buffer_usage = usage;
    bool created = false;
    if (bind_device_copy(tensor, host, bytes, buffer_usage, created)) {
        cached.push_back({tensor, host, bytes, buffer_usage});
        // A copy found again keeps its contents; for a cache, refilling it from the host would
        // overwrite rows the device wrote.
        if (created) uploads.push_back({tensor, host, bytes});
        return;
    }
    ggml_backend_buffer_t wrap = nullptr;
    if (try_get_host_ptr_buffer(active_backend(), device, host, bytes, true, wrap, usage == 1) && wrap &&
        place_tensor(wrap, tensor, const_cast<void*>(host)))
        return;
    // A cache can't fall back to the graph allocation as weights do below: writes would land in a
    // private copy.
    if (usage == 0) throw std::runtime_error("qwen4exp: could not persist mutable cache buffer");
    std::fprintf(stderr, "[q4e] weight (%zu bytes) fell out of the resident cache into the graph allocation\n", bytes);
    keep_in_graph(tensor);
    uploads.push_back({tensor, host, bytes});
}

bool Q4eBinder::flush() {
    for (const Q4eHostBinding& u : uploads)
        if (!upload_to_tensor(u.tensor, u.host, std::min(u.bytes, ggml_nbytes(u.tensor)))) return false;
    uploads.clear();
    return true;
}

bool q4e_refresh_bindings(uint64_t& use_count, const std::vector<Q4eCachedBind>& cached) {
    // From 0 the count becomes 1 and the binds are checked; counts 2 to 32 return true without a
    // look at them.
    return ++use_count % 32 != 1 || q4e_bindings_current(cached);
}

bool q4e_bindings_current(const std::vector<Q4eCachedBind>& cached) {
    for (const Q4eCachedBind& b : cached) {
        ggml_backend_buffer_t buffer = nullptr;
        void* base = nullptr;
        bool created = false;
        if (!try_get_cacheable_tensor_buffer(active_backend(), active_device(), b.tensor, b.host, b.bytes, buffer,
                                             base, created, b.usage) ||
            !buffer)
            return false;
        if (base != b.tensor->data) {
            std::fprintf(stderr, "[q4e] cached weight moved (%p -> %p, %zu bytes); rebuilding the graph\n",
                         b.tensor->data, base, b.bytes);
            return false;
        }
        // Same address but a new copy: the graph can stay, though the contents must be filled
        // again.
        if (created && !upload_to_tensor(b.tensor, b.host, std::min(b.bytes, ggml_nbytes(b.tensor)))) return false;
    }
    return true;
}

}  // namespace vxg::q4e
