#pragma once
// The last step of runners whose result lives in a device tensor: wait and download, or,
// under asynchronous Metal compute, start the download and leave it pending.

#include <cstddef>

#include "ggml.h"

namespace vxg {

// Called after a successful compute on the calling thread's rank. With the download in
// flight the bytes reach host at the next host read barrier.
void finalize_compute_with_download(ggml_tensor* tensor, void* host, size_t bytes);

}  // namespace vxg
