// Buffers of the Metal stand-in: host memory presented as non-host device memory, plus
// no-copy wraps of caller memory.
#include "platform/metal_standin_internal.h"
#include "platform/standin_page_pool.h"

#include "ggml-impl.h"  // GGML_LOG_ERROR

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vxg::platform::standin {

namespace {

struct BufferMemory {
    char* base;
    size_t size;
    bool owned;
    size_t capacity;  // of an owned block, for the page pool
};

size_t page_size() {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

BufferMemory* mem(ggml_backend_buffer_t buffer) { return static_cast<BufferMemory*>(buffer->context); }

void buffer_free(ggml_backend_buffer_t buffer) {
    BufferMemory* m = mem(buffer);
    if (m->owned) {
        PagePool::instance().give(m->base, m->capacity);
    }
    delete m;
}

void* buffer_get_base(ggml_backend_buffer_t buffer) { return mem(buffer)->base; }

ggml_status buffer_init_tensor(ggml_backend_buffer_t buffer, ggml_tensor* tensor) {
    // A tensor placed outside its buffer would corrupt neighbours silently on the CPU kernels.
    const BufferMemory* m = mem(buffer);
    const char* p = static_cast<const char*>(tensor->data);
    GGML_ASSERT(p >= m->base && p <= m->base + m->size && "tensor placed outside its buffer");
    return GGML_STATUS_SUCCESS;
}

void buffer_memset_tensor(ggml_backend_buffer_t, ggml_tensor* tensor, uint8_t value, size_t offset, size_t size) {
    std::memset(static_cast<char*>(tensor->data) + offset, value, size);
}

void buffer_set_tensor(ggml_backend_buffer_t, ggml_tensor* tensor, const void* data, size_t offset, size_t size) {
    std::memcpy(static_cast<char*>(tensor->data) + offset, data, size);
}

void buffer_get_tensor(ggml_backend_buffer_t, const ggml_tensor* tensor, void* data, size_t offset, size_t size) {
    std::memcpy(data, static_cast<const char*>(tensor->data) + offset, size);
}

bool buffer_cpy_tensor(ggml_backend_buffer_t, const ggml_tensor* src, ggml_tensor* dst) {
    // Like Metal: only device-to-device copies; ggml stages anything else through the host.
    if (src->buffer == nullptr || !is_own_buffer(src->buffer)) {
        return false;
    }
    std::memcpy(dst->data, src->data, ggml_nbytes(src));
    return true;
}

void buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    BufferMemory* m = mem(buffer);
    std::memset(m->base, value, m->size);
}

const ggml_backend_buffer_i kBufferInterface = {
    /* .free_buffer   = */ buffer_free,
    /* .get_base      = */ buffer_get_base,
    /* .init_tensor   = */ buffer_init_tensor,
    /* .memset_tensor = */ buffer_memset_tensor,
    /* .set_tensor    = */ buffer_set_tensor,
    /* .get_tensor    = */ buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ buffer_cpy_tensor,
    /* .clear         = */ buffer_clear,
    /* .reset         = */ nullptr,
    /* .set_tensor_n  = */ nullptr,
    /* .get_tensor_n  = */ nullptr,
    /* .cpy_tensor_n  = */ nullptr,
};

// Buffer type callbacks, shared by the default and the mapped type.

const char* buft_get_name(ggml_backend_buffer_type_t buft) {
    return buft == mapped_buffer_type() ? "MTL0_Mapped" : "MTL0";
}

ggml_backend_buffer_t buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    // Whole pages, as Metal allocates its shared buffers.
    const size_t page = page_size();
    const size_t bytes = round_up(size > 0 ? size : 1, page);
    size_t capacity = 0;
    void* p = PagePool::instance().take(bytes, &capacity);
    if (p == nullptr) {
        GGML_LOG_ERROR("%s: failed to allocate %zu bytes\n", __func__, bytes);
        return nullptr;
    }
    auto* m = new BufferMemory{static_cast<char*>(p), size, true, capacity};
    return ggml_backend_buffer_init(buft, kBufferInterface, m, size);
}

size_t buft_get_alignment(ggml_backend_buffer_type_t) { return kTensorAlignment; }

// A device constant, as on Metal (its maximum buffer length): ggml asks for it on every
// buffer it sizes, so the host's total memory is read once.
size_t buft_get_max_size(ggml_backend_buffer_type_t) {
    static const size_t max_size = [] {
        size_t free_bytes = 0;
        size_t total_bytes = 0;
        host_memory(&free_bytes, &total_bytes);
        return total_bytes > 0 ? total_bytes : SIZE_MAX;
    }();
    return max_size;
}

bool buft_is_host(ggml_backend_buffer_type_t) { return false; }

ggml_backend_buffer_type make_buft() {
    return ggml_backend_buffer_type{
        /* .iface = */ {
            /* .get_name         = */ buft_get_name,
            /* .alloc_buffer     = */ buft_alloc_buffer,
            /* .alloc_buffer_n   = */ nullptr,
            /* .get_alignment    = */ buft_get_alignment,
            /* .get_max_size     = */ buft_get_max_size,
            /* .get_alloc_size   = */ nullptr,
            /* .get_alloc_size_n = */ nullptr,
            /* .is_host          = */ buft_is_host,
        },
        /* .device  = */ device(),
        /* .context = */ nullptr,
    };
}

}  // namespace

ggml_backend_buffer_type_t default_buffer_type() {
    static ggml_backend_buffer_type buft = make_buft();
    return &buft;
}

ggml_backend_buffer_type_t mapped_buffer_type() {
    static ggml_backend_buffer_type buft = make_buft();
    return &buft;
}

bool is_own_buffer_type(ggml_backend_buffer_type_t buft) {
    return buft != nullptr && (buft == default_buffer_type() || buft == mapped_buffer_type());
}

bool is_own_buffer(ggml_backend_buffer_t buffer) {
    return buffer != nullptr && is_own_buffer_type(buffer->buft);
}

ggml_backend_buffer_t wrap_host_memory(void* ptr, size_t size) {
    if (ptr == nullptr) {
        return nullptr;
    }
    // Metal maps the enclosing whole pages and keeps the caller's address as the base, so
    // any address is accepted; only the caller's own bytes are ever touched here.
    auto* m = new BufferMemory{static_cast<char*>(ptr), size, false, 0};
    return ggml_backend_buffer_init(mapped_buffer_type(), kBufferInterface, m, size);
}

}  // namespace vxg::platform::standin
