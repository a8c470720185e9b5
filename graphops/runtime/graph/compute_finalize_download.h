#pragma once
// The last step of runners that download one result tensor after a successful compute.

#include <cstddef>

#include "ggml.h"
#include "runtime/graph/held_graph_resources.h"

namespace vxg {

// Under asynchronous Metal compute starts the download and marks pending work (the bytes
// land at the next host read barrier); otherwise synchronises the active rank's backend
// under the error-count check and downloads. A null tensor or host, or zero bytes,
// downloads nothing. keep (optional) owns the graph the tensor lives in: when the
// download is left in flight it is held until the backend is synchronised, else it is
// left to the caller.
void finalize_compute_with_download(ggml_tensor* tensor, void* host, size_t bytes, GraphResources* keep = nullptr);

}  // namespace vxg
