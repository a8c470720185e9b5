#include "runners/dflash/dflash_binder.h"

#include "runners/shared/cached_host_binder.h"

namespace vxg_dflash {

void DfBinder::bind(ggml_tensor* tensor, const void* host, size_t bytes, int usage) {
    vxg::bind_host_tensor_try_cached(bc, vxg::kCachedBindThreshold, tensor, host, bytes, usage);
}

void DfBinder::bind_cache(ggml_tensor* tensor, void* host, size_t bytes) {
    vxg::bind_written_cache(bc, tensor, host, bytes);
}

void DfBinder::mark_uploads_as_inputs() const {
    for (const vxg::HostUpload& u : bc.uploads) ggml_set_input(u.tensor);
    // A cache in call memory is read back after the run: the allocator must not hand its
    // memory to a later node.
    for (const vxg::HostUpload& w : bc.write_backs) ggml_set_output(w.tensor);
}

}  // namespace vxg_dflash
