/*
 * Wraps caller memory in host-pointer buffers and keeps up to 16 of them per thread for reuse. A
 * bind looks for a wrap with the same address, size, backend and generation, makes one on a miss,
 * marks it as the latest used and places the tensor in it. A slot counts as free when its buffer
 * handle is empty.
 */
#include "runtime/attention/paged_attention_host_cache.h"

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/core/backend_generation.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/core/device_props.h"
#include "runtime/core/handles.h"

namespace vxg {

namespace {

constexpr int kEntries = 16;

// A wrap belongs to the backend (and backend generation) it was made for; a later
// backend never reuses it, even at the same address.
struct HostPtrEntry {
    const void* address = nullptr;
    size_t bytes = 0;
    BufferHandle buffer;
    uint64_t stamp = 0;
    ggml_backend_t backend = nullptr;
    uint64_t generation = 0;
};

struct HostPtrCache {
    HostPtrEntry entries[kEntries];
    uint64_t lru = 0;
    int64_t creations = 0;
};

thread_local HostPtrCache g_host_ptr_cache;

bool current(const HostPtrEntry& e, ggml_backend_t backend, uint64_t generation) {
    return e.backend == backend && e.generation == generation;
}

HostPtrEntry& claim(HostPtrCache& c, ggml_backend_t backend, uint64_t generation) {
    // Wraps made for another backend go first: nothing may use them again.
    for (HostPtrEntry& e : c.entries)
        if (e.buffer && !current(e, backend, generation)) e.buffer.reset();
    for (HostPtrEntry& e : c.entries)
        if (!e.buffer) return e;
    // All slots hold current wraps, so the one with the smallest stamp, the least recently used,
    // gives way.
    HostPtrEntry* oldest = &c.entries[0];
    for (HostPtrEntry& e : c.entries)
        if (e.stamp < oldest->stamp) oldest = &e;
    oldest->buffer.reset();
    return *oldest;
}

}  // namespace

bool bind_paged_host_ptr(ggml_tensor* t, void* address, size_t bytes) {
    ggml_backend_t backend = active_backend();
    ggml_backend_dev_t device = active_device();
    if (!t || !address || bytes == 0 || !device) return false;
    if (!host_ptr_buffer_capable(backend, device, address, bytes)) return false;
    HostPtrCache& c = g_host_ptr_cache;
    const uint64_t generation = backend_generation();
    HostPtrEntry* hit = nullptr;
    // The size must match exactly, so a smaller range at the same address gets its own wrap.
    for (HostPtrEntry& e : c.entries)
        if (e.buffer && e.address == address && e.bytes == bytes && current(e, backend, generation)) hit = &e;
    if (!hit) {
        // Made before a slot is claimed, so a failed wrap evicts nothing.
        ggml_backend_buffer_t buffer = ggml_backend_dev_buffer_from_host_ptr(device, address, bytes, bytes);
        if (!buffer) return false;
        hit = &claim(c, backend, generation);
        hit->buffer.reset(buffer);
        hit->address = address;
        hit->bytes = bytes;
        hit->backend = backend;
        hit->generation = generation;
        ++c.creations;
    }
    hit->stamp = ++c.lru;
    return place_tensor(hit->buffer.get(), t, address);
}

void free_paged_host_ptr_cache() {
    // Clears the slots but not the counters, so creations stays a running total.
    for (HostPtrEntry& e : g_host_ptr_cache.entries) e = HostPtrEntry{};
}

int paged_host_ptr_count() {
    int n = 0;
    for (const HostPtrEntry& e : g_host_ptr_cache.entries) n += e.buffer ? 1 : 0;
    return n;
}

int64_t paged_host_ptr_creations() { return g_host_ptr_cache.creations; }

}  // namespace vxg
