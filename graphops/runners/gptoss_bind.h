#pragma once
// The weight binder of the GPT-OSS graphs: device-copy cache for large cacheable
// operands, zero-copy where the device allows it, else an upload before the compute.

#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/handles.h"

namespace vxg {

struct HostBinding {
    ggml_tensor* tensor = nullptr;
    const void* host = nullptr;
    size_t bytes = 0;
};

// Bound on the active rank; owned collects the zero-copy wraps of non-cacheable data,
// which live as long as the graph that uses them.
struct HostTensorBinder {
    ggml_backend_dev_t device;
    std::vector<HostBinding>& uploads;
    std::vector<BufferHandle>& owned;

    void operator()(ggml_tensor* t, const void* host, size_t bytes, bool cacheable,
                    int usage = GGML_BACKEND_BUFFER_USAGE_WEIGHTS) const;
};

void bind_host_tensor_resident(const HostTensorBinder& binder, ggml_tensor* t, const void* host, size_t bytes,
                               bool cacheable, int usage);

// Copies every queued binding from its upload source (redirects resolved).
void upload_host_bindings(const std::vector<HostBinding>& uploads);

}  // namespace vxg
