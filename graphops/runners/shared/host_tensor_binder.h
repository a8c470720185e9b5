#pragma once
// Attaches caller memory to the graph tensors of the model runners: the rank's device
// copy, a zero-copy wrap, or an upload queued until the graph is allocated.

#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/handles.h"

namespace vxg {

struct HostUpload {
    ggml_tensor* tensor = nullptr;
    const void* host = nullptr;
    size_t bytes = 0;
};

// One call's bindings on the calling thread's rank.
struct HostBindContext {
    HostBindContext();

    ggml_backend_t backend = nullptr;
    ggml_backend_dev_t device = nullptr;
    std::vector<HostUpload> uploads;
    // Wraps of caller memory that belong to this call only.
    std::vector<BufferHandle> buffers;
    // Written caches that live in call memory: nothing else keeps their new rows.
    std::vector<HostUpload> write_backs;
};

// The bytes of host a binder takes for tensor: a caller's count may be larger (padded
// weights, a longer buffer), but only the tensor's bytes may reach a cache or ggml.
size_t bound_bytes(const ggml_tensor* tensor, size_t bytes);

// Nothing for a null tensor or host. usage: the ggml buffer usage of a device copy.
void bind_host_tensor(HostBindContext& bc, ggml_tensor* tensor, const void* host, size_t bytes, bool cacheable,
                      int usage);

// A key/value cache the graph writes: held in the rank's device-copy cache (or read in
// place) whatever its size, so the rows written stay with the host pointer. Where
// neither holds it (a CPU device and memory it cannot wrap, a full copy budget) the
// cache is uploaded into call memory and queued for write_back_call_caches.
void bind_written_cache(HostBindContext& bc, ggml_tensor* tensor, const void* host, size_t bytes);

// After a successful compute: synchronises and downloads every cache queued by
// bind_written_cache into its host memory. Nothing when none is queued.
void write_back_call_caches(const HostBindContext& bc);

// Copies every queued upload from its source, at most what its tensor holds; false when
// one is refused (a tensor left without memory).
bool perform_host_uploads(const HostBindContext& bc);

}  // namespace vxg
