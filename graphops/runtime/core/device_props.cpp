/*
 * Decides whether a device can use caller memory without a copy. get_device_static_props asks ggml
 * once per device and keeps the answer in a cache guarded by a mutex, and the device type and host
 * pointer tests build on it. can_use_host_ptr_buffer turns GPUs away and leaves the span checks to
 * host_ptr_buffer_capable.
 */
#include "runtime/core/device_props.h"

#include <mutex>
#include <unordered_map>

namespace vxg {

namespace {
constexpr size_t kDefaultHostPtrAlignment = 16384;
}

DeviceStaticProps get_device_static_props(ggml_backend_dev_t device) {
    static std::mutex mutex;
    static std::unordered_map<ggml_backend_dev_t, DeviceStaticProps> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(device);
    if (it != cache.end()) return it->second;
    DeviceStaticProps p;
    // A null device keeps the defaults, CPU type and no host memory wrapping, and is cached like
    // any other key.
    if (device) {
        ggml_backend_dev_props props{};
        ggml_backend_dev_get_props(device, &props);
        p.type = props.type;
        p.buffer_from_host_ptr = props.caps.buffer_from_host_ptr;
    }
    cache.emplace(device, p);
    return p;
}

bool device_is_gpu(ggml_backend_dev_t device) {
    const auto t = get_device_static_props(device).type;
    return t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

bool is_pointer_aligned(const void* pointer, size_t alignment) {
    if (!pointer) return false;
    // Also keeps an alignment of 0 away from the remainder below, where it would divide by zero.
    if (alignment <= 1) return true;
    return reinterpret_cast<uintptr_t>(pointer) % alignment == 0;
}

size_t get_host_ptr_alignment(ggml_backend_t /*backend*/, ggml_backend_dev_t device) {
    if (!device) return kDefaultHostPtrAlignment;
    ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(device);
    return buft ? ggml_backend_buft_get_alignment(buft) : kDefaultHostPtrAlignment;
}

bool host_ptr_buffer_capable(ggml_backend_t backend, ggml_backend_dev_t device, const void* pointer, size_t bytes) {
    if (!device || !pointer || bytes == 0) return false;
    // A span that runs past the end of the address space is no memory a buffer can wrap.
    if (bytes > UINTPTR_MAX - reinterpret_cast<uintptr_t>(pointer)) return false;
    if (!get_device_static_props(device).buffer_from_host_ptr) return false;
    // Only the start address is tested, not the length: with alignment 16384, address 32768 passes
    // and 32800 fails with a remainder of 32.
    return is_pointer_aligned(pointer, get_host_ptr_alignment(backend, device));
}

bool can_use_host_ptr_buffer(ggml_backend_t backend, ggml_backend_dev_t device, const void* pointer, size_t bytes) {
    return device && !device_is_gpu(device) && host_ptr_buffer_capable(backend, device, pointer, bytes);
}

}  // namespace vxg
