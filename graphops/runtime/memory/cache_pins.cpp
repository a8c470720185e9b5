#include "runtime/memory/cache_pins.h"

#include <mutex>
#include <unordered_map>

#include "runtime/graph/compute.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {
struct PinState {
    int count = 0;
    bool retired = false;  // the cache no longer owns it: free at the last unpin
};

// A leaf lock: buffers are freed after it is released.
std::mutex g_pin_mutex;
std::unordered_map<ggml_backend_buffer_t, PinState> g_pins;
thread_local CachePinScope* t_scope = nullptr;

void free_when_idle(int rank, ggml_backend_buffer_t buffer) {
    // Work queued on the rank's backend may still read or write the buffer.
    if (rank >= 0 && rank < kMaxRanks) synchronize_checked(g_device_states[rank].backend);
    ggml_backend_buffer_free(buffer);
}

void unpin(int rank, ggml_backend_buffer_t buffer) {
    bool free_now = false;
    {
        std::lock_guard<std::mutex> lock(g_pin_mutex);
        auto it = g_pins.find(buffer);
        if (it == g_pins.end()) return;
        if (--it->second.count > 0) return;
        free_now = it->second.retired;
        g_pins.erase(it);
    }
    if (free_now) free_when_idle(rank, buffer);
}
}  // namespace

CachePins& CachePins::operator=(CachePins&& o) noexcept {
    if (this != &o) {
        release();
        pins_ = std::move(o.pins_);
        o.pins_.clear();
    }
    return *this;
}

void CachePins::add(int rank, ggml_backend_buffer_t buffer) {
    if (!buffer) return;
    pins_.emplace_back(rank, buffer);
    std::lock_guard<std::mutex> lock(g_pin_mutex);
    ++g_pins[buffer].count;
}

void CachePins::release() {
    auto pins = std::move(pins_);
    pins_.clear();
    for (auto& [rank, buffer] : pins) unpin(rank, buffer);
}

CachePinScope::CachePinScope() : outer_(t_scope) { t_scope = this; }

CachePinScope::~CachePinScope() {
    // Scopes owned by objects kept side by side (one call per rank) may end in any order:
    // unlink this one wherever it sits in the thread's chain.
    if (t_scope == this) {
        t_scope = outer_;
    } else {
        for (CachePinScope* s = t_scope; s; s = s->outer_) {
            if (s->outer_ == this) {
                s->outer_ = outer_;
                break;
            }
        }
    }
    pins_.release();
}

void pin_for_current_scope(int rank, ggml_backend_buffer_t buffer) {
    if (t_scope) t_scope->pins_.add(rank, buffer);
}

bool cache_buffer_pinned(ggml_backend_buffer_t buffer) {
    std::lock_guard<std::mutex> lock(g_pin_mutex);
    return g_pins.count(buffer) != 0;
}

void release_cache_buffer(int rank, ggml_backend_buffer_t buffer) {
    if (!buffer) return;
    {
        std::lock_guard<std::mutex> lock(g_pin_mutex);
        auto it = g_pins.find(buffer);
        if (it != g_pins.end()) {
            it->second.retired = true;
            return;
        }
    }
    free_when_idle(rank, buffer);
}

}  // namespace vxg
