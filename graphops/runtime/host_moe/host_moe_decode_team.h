#pragma once
// The persistent team of CPU workers that runs offloaded expert layers during decode:
// SwiGLU experts of one to eight independent rows, computed with ggml's CPU dot kernels
// straight from the quantized weights in host memory, without building a graph.

#include "runtime/host_moe/host_moe_segment.h"

namespace vxg {

// rows = 1 only; false = declined.
bool host_moe_decode_experts(const HostMoeSegment& segment, const float* input, const int* ids, const float* weights,
                             float* out);
// out[rows x hidden] for 1 to 8 rows; false = declined (never an error: the caller
// computes the layer another way).
bool host_moe_decode_experts_rows(const HostMoeSegment& segment, const float* input, const int* ids,
                                  const float* weights, float* out);

// Stops and frees the team; its next job starts it again with the current thread count.
void host_moe_decode_release();

// Workers of the running team besides the caller; -1 when no team runs (for tests).
int host_moe_decode_team_workers();

}  // namespace vxg
