#pragma once
// Binds the front-end's weights and caches to one graph build's tensors: small weights
// live in the graph allocation, everything else on the rank's device copy of the host
// range (or the host memory itself).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg::q4e {

struct Q4eCachedBind {
    ggml_tensor* tensor = nullptr;
    const void* host = nullptr;
    size_t bytes = 0;
    int usage = 0;
};

struct Q4eHostBinding {
    ggml_tensor* tensor = nullptr;
    const void* host = nullptr;
    size_t bytes = 0;
};

class Q4eBinder {
public:
    Q4eBinder();

    // usage: 1 weights, 0 mutable memory (caches). Null tensor or host: nothing.
    // Throws std::runtime_error when mutable memory cannot be kept on the device.
    void add(ggml_tensor* tensor, const void* host, size_t bytes, int usage);
    // After allocation: fills every queued tensor from its host memory.
    bool flush();

    ggml_backend_dev_t device = nullptr;
    std::vector<Q4eCachedBind> cached;
    std::vector<Q4eHostBinding> uploads;
};

// Weights at most this large are uploaded into the graph allocation on every build.
constexpr size_t kQ4eGraphWeightMax = 4095;

// A kept graph's re-check of its cached binds, run on the 1st, 33rd, 65th ... replay
// attempt (use_count counts attempts and survives rebuilds). False: rebuild.
bool q4e_refresh_bindings(uint64_t& use_count, const std::vector<Q4eCachedBind>& cached);
// The re-check itself: every cached bind redone at the same device address, refilled
// where the copy was made anew. False: rebuild.
bool q4e_bindings_current(const std::vector<Q4eCachedBind>& cached);

}  // namespace vxg::q4e
