#pragma once
// Which nodes the Metal backend of the pinned ggml has kernels for, node by node, on the
// Apple GPUs the library targets (simdgroup reductions and matrix products, bfloat,
// residency sets). The stand-in answers supports_op with it so that the library takes
// the paths here that it takes on a Mac; the stand-in still computes every node on the
// CPU, so only the answers follow the Metal backend, not its arithmetic.

#include "ggml.h"

namespace vxg::platform::standin {

bool metal_kernel_takes(const ggml_tensor* node);

}  // namespace vxg::platform::standin
