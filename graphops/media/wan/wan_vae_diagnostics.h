#pragma once
// Decoder diagnostics: computing the graph in slices of nodes (optionally scanning each
// slice for the first node with non-finite values) and a report of non-finite nodes.

#include "ggml.h"

namespace vxg::wan {

// Computes graph in slices of `slice` nodes, synchronising after each unless nosync;
// with VX_WAN_VAE_SLICE_SCAN naming a file (read once per process) each synchronised
// slice is scanned until the first report. False when a slice failed.
bool wan_vae_sliced_compute(ggml_cgraph* graph, int slice, bool nosync);

// With VX_WAN_VAE_TRACE naming a file: up to 12 computed nodes holding non-finite values.
void wan_vae_trace_report(ggml_cgraph* graph);

// Non-finite values of a computed node (F16 widened); -1 when it cannot be read.
long long wan_count_nonfinite(const ggml_tensor* t);

}  // namespace vxg::wan
