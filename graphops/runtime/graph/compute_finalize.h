#pragma once
// The last step of an entry point after a successful compute: download the result, or
// leave a zero-copy result in flight under asynchronous Metal compute.

#include <cstddef>

#include "ggml.h"

namespace vxg {

// result: the storage tensor of the result binding; host and bytes: where its bytes go.
// Returns false when ggml logged an error during the synchronise.
bool finalize_compute(bool result_zero_copy, ggml_tensor* result, void* host, size_t bytes);

}  // namespace vxg
