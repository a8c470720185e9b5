#pragma once
// The record a host expert segment reads of an expert tensor in caller memory.

#include <cstdint>

#include "runtime/host_moe/host_moe_segment.h"

namespace vxg {

// Experts [ne0, ne1, experts] of type at data, checked to fit the caller's bytes: the
// bytes the experts take, never a longer count the caller names (the host segment wraps
// and reads that many).
HostMoeExpertWeights host_expert_weights(const void* data, int type, int64_t ne0, int64_t ne1, int64_t experts);

}  // namespace vxg
