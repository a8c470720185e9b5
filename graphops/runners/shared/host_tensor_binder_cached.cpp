#include "runners/shared/host_tensor_binder_cached.h"

namespace vxg {

void bind_host_tensor_cached(HostBindContext& bc, ggml_tensor* tensor, const void* host, size_t bytes, int usage) {
    // The cacheable way of the plain binder: its wrap fallback is the cached one.
    bind_host_tensor(bc, tensor, host, bytes, true, usage);
}

}  // namespace vxg
