#include "runners/dflash/dflash_binder.h"

#include <algorithm>

#include "runners/shared/cached_host_binder.h"

namespace vxg_dflash {

namespace {

// A caller's count may run past its tensor (a longer buffer): only the tensor is bound.
size_t tensor_part(const ggml_tensor* tensor, size_t bytes) {
    return tensor ? std::min(bytes, ggml_nbytes(tensor)) : bytes;
}

}  // namespace

void DfBinder::bind(ggml_tensor* tensor, const void* host, size_t bytes, int usage) {
    vxg::bind_host_tensor_try_cached(bc, vxg::kCachedBindThreshold, tensor, host, tensor_part(tensor, bytes), usage);
}

void DfBinder::bind_cache(ggml_tensor* tensor, void* host, size_t bytes) {
    vxg::bind_written_cache(bc, tensor, host, tensor_part(tensor, bytes));
}

void DfBinder::mark_uploads_as_inputs() const {
    for (const vxg::HostUpload& u : bc.uploads) ggml_set_input(u.tensor);
    // A cache in call memory is read back after the run: the allocator must not hand its
    // memory to a later node.
    for (const vxg::HostUpload& w : bc.write_backs) ggml_set_output(w.tensor);
}

}  // namespace vxg_dflash
