#pragma once
// Sums float buffers across ranks on the host; every rank ends with bit-identical sums.

#include <cstdint>

namespace vxg {

// Single-threaded: per element ((b0 + b1) + b2) + ... in rank order, then copied back.
void tp_host_allreduce(float** buffers, int n, int64_t count);
// The same order, split into at most 8 element chunks above 65,535 floats.
void tp_host_allreduce_mt(float** buffers, int n, int64_t count);

}  // namespace vxg
