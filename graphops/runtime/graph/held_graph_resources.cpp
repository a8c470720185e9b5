/*
 * Parks graph memory in a mutex-guarded, process-wide table while GPU work may still use it.
 * release_after_pending_work chooses between parking and freeing according to the pending-work
 * flag; release_held_resources later takes one backend's entries out and frees them.
 */
#include "runtime/graph/held_graph_resources.h"

#include <mutex>
#include <utility>
#include <vector>

#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {

struct HeldEntry {
    ggml_backend_t backend;
    GraphResources resources;
};

struct HeldTable {
    std::mutex mutex;
    std::vector<HeldEntry> entries;
};

// Never destroyed: exit handlers and thread-exit destructors may still hand entries over.
HeldTable& table() {
    static HeldTable* t = new HeldTable;
    return *t;
}

}  // namespace

void hold_until_synchronized(ggml_backend_t backend, GraphResources&& r) {
    HeldTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.entries.push_back(HeldEntry{backend, std::move(r)});
}

void release_held_resources(ggml_backend_t backend) {
    // Declared outside the inner block so that its destructor runs after the lock is gone.
    std::vector<HeldEntry> released;
    {
        HeldTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.entries.empty()) return;
        std::vector<HeldEntry> kept;
        for (HeldEntry& e : t.entries) (e.backend == backend ? released : kept).push_back(std::move(e));
        t.entries = std::move(kept);
    }
    // Freed outside the lock: returning a context block takes the pool's own lock.
}

void release_after_pending_work(GraphResources&& r) {
    if (g_pending_gpu_work.load(std::memory_order_acquire)) {
        hold_until_synchronized(active_backend(), std::move(r));
        return;
    }
    // An rvalue reference owns nothing by itself, so this move into a local is what frees the
    // resources on return.
    GraphResources dropped = std::move(r);
}

int64_t held_resource_count() {
    HeldTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return int64_t(t.entries.size());
}

}  // namespace vxg
