#pragma once
// The optional backend collective of a tensor-parallel group and its per-rank scratch.
// The backends of this system offer no collective, so sums fall back to the host.

#include <cstdint>

#include "ggml.h"

namespace vxg {

bool tp_comm_ensure();
void tp_comm_free();
bool tp_device_allreduce_usable();
bool tp_device_allreduce(ggml_tensor** tensors);
bool tp_fused_available(int n, bool distributed);

// Sums host buffers through the collective: 1 done (or nothing to do), 0 failed.
int tp_allreduce_host_buffers_on_device(float** buffers, int n, int64_t count);

}  // namespace vxg
