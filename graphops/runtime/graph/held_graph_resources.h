#pragma once
// Graph memory that an asynchronous download may still read: kept until the backend
// that reads it has been synchronised, instead of being freed when the call returns.

#include <cstdint>
#include <memory>

#include "ggml-backend.h"
#include "runtime/core/handles.h"

namespace vxg {

// What one graph owns, released in reverse order of the members: the buffer first, the
// context before the memory it lives in.
struct GraphResources {
    std::unique_ptr<uint8_t[]> memory;
    PooledContextHandle pooled;
    ContextHandle context;
    BufferHandle buffer;
};

// Keeps r until backend is next synchronised through synchronize_checked.
void hold_until_synchronized(ggml_backend_t backend, GraphResources&& r);

// Frees what was held for backend; call only after it was synchronised.
void release_held_resources(ggml_backend_t backend);

// Frees r now, or holds it for the active rank's backend while work is pending.
void release_after_pending_work(GraphResources&& r);

// Number of held entries (tests).
int64_t held_resource_count();

}  // namespace vxg
