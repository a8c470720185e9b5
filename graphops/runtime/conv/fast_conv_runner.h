#pragma once
// On Metal the VAE graphs run piecewise: the stretches between 2-D convolutions on the
// rank's backend, and each eligible convolution through the vendor convolution service,
// whose result is written back into the graph.

#include "ggml-backend.h"

namespace vxg {

// Whether graph_compute_fast_conv is worth calling: a Metal backend on the active rank,
// VX_VAE_MPS_CONV not beginning with "0" and the service available (decided once, at the
// first call with a Metal backend). The argument has no effect.
bool fast_conv_enabled(bool unused = false);

// Runs graph on the active rank's backend; a convolution the service refuses is computed
// by the backend, so the result is always complete.
ggml_status graph_compute_fast_conv(ggml_cgraph* graph, const char* tag);

}  // namespace vxg
