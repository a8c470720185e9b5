/*
 * Gives ggml contexts and backend buffers a single owner that frees them on destruction. Copying
 * is deleted because two owners would free the same object twice; moving empties the source.
 * PooledContextHandle gets its context through init, while the other two adopt a pointer made
 * elsewhere. What get returns stays owned by the handle and must not be used after the handle is
 * reset or destroyed.
 */
#pragma once
// Owning handles that tie ggml objects to scopes, so every exit path releases them.

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/ggml_pool.h"

namespace vxg {

// A no-alloc ggml context whose metadata lives on a pool block.
class PooledContextHandle {
public:
    PooledContextHandle() = default;
    ~PooledContextHandle() { reset(); }
    PooledContextHandle(PooledContextHandle&& o) noexcept { take(o); }
    PooledContextHandle& operator=(PooledContextHandle&& o) noexcept;
    PooledContextHandle(const PooledContextHandle&) = delete;
    PooledContextHandle& operator=(const PooledContextHandle&) = delete;

    // Returns false for zero bytes, a failed pool acquire or a failed ggml_init; the handle is
    // then empty, whatever it held before.
    bool init(uint64_t min_bytes);
    void reset();

    ggml_context* get() const { return ctx_; }
    void* block() const { return block_; }
    // The size the pool reported for the block, not the min_bytes asked for. reset hands the block
    // back with this same size.
    uint64_t block_size() const { return size_; }
    explicit operator bool() const { return ctx_ != nullptr; }

private:
    // Overwrites the members without freeing them, so this handle must be empty on entry.
    void take(PooledContextHandle& o) noexcept;
    ggml_context* ctx_ = nullptr;
    void* block_ = nullptr;
    uint64_t size_ = 0;
};

class BufferHandle {
public:
    BufferHandle() = default;
    explicit BufferHandle(ggml_backend_buffer_t b) : buf_(b) {}
    ~BufferHandle() { reset(); }
    BufferHandle(BufferHandle&& o) noexcept : buf_(o.buf_) { o.buf_ = nullptr; }
    BufferHandle& operator=(BufferHandle&& o) noexcept;
    BufferHandle(const BufferHandle&) = delete;
    BufferHandle& operator=(const BufferHandle&) = delete;

    void reset(ggml_backend_buffer_t b = nullptr);
    // Gives up ownership without freeing, so the caller becomes responsible for the buffer.
    ggml_backend_buffer_t release() { auto b = buf_; buf_ = nullptr; return b; }
    ggml_backend_buffer_t get() const { return buf_; }
    explicit operator bool() const { return buf_ != nullptr; }

private:
    ggml_backend_buffer_t buf_ = nullptr;
};

class ContextHandle {
public:
    ContextHandle() = default;
    explicit ContextHandle(ggml_context* c) : ctx_(c) {}
    ~ContextHandle() { reset(); }
    ContextHandle(ContextHandle&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
    ContextHandle& operator=(ContextHandle&& o) noexcept;
    ContextHandle(const ContextHandle&) = delete;
    ContextHandle& operator=(const ContextHandle&) = delete;

    void reset(ggml_context* c = nullptr);
    ggml_context* release() { auto c = ctx_; ctx_ = nullptr; return c; }
    ggml_context* get() const { return ctx_; }
    explicit operator bool() const { return ctx_ != nullptr; }

private:
    ggml_context* ctx_ = nullptr;
};

}  // namespace vxg
