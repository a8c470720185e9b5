#pragma once
// What every Wan entry shares: the weight binder, which lets the device read large
// weights from resident copies and queues the rest for upload into the graph's own
// buffer, and the run sequence around the one graph compute of a call.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vxg::wan {

// Weights below this size travel with every call; larger ones are offered to the cache.
constexpr size_t kResidentMinBytes = 4096;

struct WanUpload {
    ggml_tensor* tensor = nullptr;
    const void* host = nullptr;
    uint64_t bytes = 0;
};

// A weight the device reads from the cache's copy of host memory.
struct WanResident {
    const void* host = nullptr;
    size_t bytes = 0;
    ggml_backend_buffer_t buffer = nullptr;
    void* data = nullptr;
};

// Whether the cache still holds each copy where it was placed.
bool wan_resident_still_cached(const std::vector<WanResident>& resident);

// One per graph build, on the calling thread's active rank.
struct WanBind {
    explicit WanBind(ggml_context* ctx);

    // Binds a weight tensor made in ctx with the host record's type and shape; bytes is
    // the caller's count, of which no more than the tensor's bytes are read. Nothing for a
    // null tensor or host; a weight the cache cannot hold goes to the upload list.
    void bind(ggml_tensor* tensor, const void* host, size_t bytes);

    ggml_context* ctx = nullptr;
    ggml_backend_dev_t device = nullptr;
    std::vector<WanUpload> uploads;
    std::vector<WanResident> resident;
    bool barrier_done = false;
};

// VX_WAN_NO_RESIDENT beginning with '1' (read on every bind) keeps every weight per call.
bool wan_resident_enabled();

// The graph's own allocator on the active backend's default buffer type.
class WanGraphAllocator {
public:
    WanGraphAllocator();
    ~WanGraphAllocator();
    WanGraphAllocator(const WanGraphAllocator&) = delete;
    WanGraphAllocator& operator=(const WanGraphAllocator&) = delete;

    bool made() const { return galloc_ != nullptr; }
    bool allocate(ggml_cgraph* graph);

private:
    ggml_gallocr_t galloc_ = nullptr;
};

// Writes one upload when its tensor received memory.
void wan_write_upload(const WanUpload& u);

// After allocation: waits for pending device work, then writes every queued upload that
// received memory and the call's own inputs.
void wan_upload(const WanBind& bind, const std::vector<WanUpload>& inputs);
void wan_upload(const std::vector<WanUpload>& queued, const std::vector<WanUpload>& inputs);

// The compute and synchronise of the run, each under the error-count watch.
bool wan_compute(ggml_cgraph* graph);
void wan_synchronize();

}  // namespace vxg::wan
