#pragma once
// Keeps cached device buffers alive while a graph still uses them.
//
// While a CachePinScope is open on a thread, every buffer the host-buffer cache hands to
// that thread is pinned into the scope. A pinned buffer is never evicted, and one whose
// cache entry is replaced, invalidated or cleared is freed only when its last pin goes.
// Any cached buffer is freed only after its rank's backend has finished queued work.
//
// Entry points that bind through the cache open a scope before the first binding and
// keep it until the graph has run (and any asynchronous download was awaited or marked
// pending). Code that retains a built graph takes the pins with take() and keeps them in
// the retained record; dropping that record unpins.

#include <utility>
#include <vector>

#include "ggml-backend.h"

namespace vxg {

class CachePins {
public:
    CachePins() = default;
    ~CachePins() { release(); }
    CachePins(CachePins&& o) noexcept : pins_(std::move(o.pins_)) { o.pins_.clear(); }
    CachePins& operator=(CachePins&& o) noexcept;
    CachePins(const CachePins&) = delete;
    CachePins& operator=(const CachePins&) = delete;

    void add(int rank, ggml_backend_buffer_t buffer);
    void release();
    size_t size() const { return pins_.size(); }

private:
    std::vector<std::pair<int, ggml_backend_buffer_t>> pins_;
};

class CachePinScope {
public:
    CachePinScope();
    ~CachePinScope();
    CachePinScope(const CachePinScope&) = delete;
    CachePinScope& operator=(const CachePinScope&) = delete;

    // Hands over the pins gathered so far; the scope keeps gathering.
    CachePins take() { return std::move(pins_); }
    size_t size() const { return pins_.size(); }

private:
    friend void pin_for_current_scope(int, ggml_backend_buffer_t);
    CachePins pins_;
    CachePinScope* outer_;
};

// Cache internals. Pins buffer into the calling thread's innermost open scope, if any.
void pin_for_current_scope(int rank, ggml_backend_buffer_t buffer);
bool cache_buffer_pinned(ggml_backend_buffer_t buffer);
// Drops the cache's ownership of buffer: freed now, or when its last pin goes.
void release_cache_buffer(int rank, ggml_backend_buffer_t buffer);

}  // namespace vxg
