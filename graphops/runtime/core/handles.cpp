/*
 * Pairs each acquisition with one release. For the pooled handle, init takes a block and builds a
 * context on it, reset gives both back, and a move transfers the pointers and empties the source.
 * The other two handles compare pointers before freeing, so a reset to the object already held
 * keeps it alive.
 */
#include "runtime/core/handles.h"

namespace vxg {

bool PooledContextHandle::init(uint64_t min_bytes) {
    // Whatever fails below, the handle ends up empty and does not keep its previous context.
    reset();
    if (min_bytes == 0) return false;
    ggml_pool::PoolEntry e = ggml_pool::acquire(static_cast<size_t>(min_bytes));
    if (!e.ptr) return false;
    ggml_init_params params{};
    params.mem_size = static_cast<size_t>(e.size);
    params.mem_buffer = e.ptr;
    params.no_alloc = true;
    ggml_context* ctx = ggml_init(params);
    if (!ctx) {
        ggml_pool::release(e);
        return false;
    }
    ctx_ = ctx;
    block_ = e.ptr;
    size_ = e.size;
    return true;
}

void PooledContextHandle::reset() {
    // The context goes first because its metadata lies in the block, which the pool may hand out
    // again once released. ggml_free does not free a buffer supplied by the caller, so the block
    // needs its own release.
    if (ctx_) ggml_free(ctx_);
    if (block_) ggml_pool::release({block_, size_});
    ctx_ = nullptr;
    block_ = nullptr;
    size_ = 0;
}

void PooledContextHandle::take(PooledContextHandle& o) noexcept {
    ctx_ = o.ctx_;
    block_ = o.block_;
    size_ = o.size_;
    o.ctx_ = nullptr;
    o.block_ = nullptr;
    o.size_ = 0;
}

PooledContextHandle& PooledContextHandle::operator=(PooledContextHandle&& o) noexcept {
    if (this != &o) {
        reset();
        take(o);
    }
    return *this;
}

void BufferHandle::reset(ggml_backend_buffer_t b) {
    if (buf_ && buf_ != b) ggml_backend_buffer_free(buf_);
    buf_ = b;
}

BufferHandle& BufferHandle::operator=(BufferHandle&& o) noexcept {
    // Without this check a self-move would keep the buffer in reset and then null the only pointer
    // to it.
    if (this != &o) {
        reset(o.buf_);
        o.buf_ = nullptr;
    }
    return *this;
}

void ContextHandle::reset(ggml_context* c) {
    if (ctx_ && ctx_ != c) ggml_free(ctx_);
    ctx_ = c;
}

ContextHandle& ContextHandle::operator=(ContextHandle&& o) noexcept {
    if (this != &o) {
        reset(o.ctx_);
        o.ctx_ = nullptr;
    }
    return *this;
}

}  // namespace vxg
