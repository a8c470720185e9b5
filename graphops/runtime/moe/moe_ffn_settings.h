#pragma once
// Settings of the routed-expert graph and of host-resident experts, read once per process.

#include <cstdint>

namespace vxg {

// VX_HOST_MOE_DEVICE_MIN_BATCH: the batch from which host experts stream to the device
// (0 = never).
int moe_offload_stream_batch_threshold();
// The rule for one value (null = unset), exposed for tests.
int moe_stream_threshold_from(const char* value);

// The first character of VX_HOST_MOE_TIMING ('\0' when unset): '1' CPU-route and stream
// lines, '2' copy lines, '3' per-pass lines, '4' decode-team kernel lines.
char host_moe_timing_mode();

// VX_HOST_MOE_EXPERT_FILTER: stream only the experts in use (on unless it begins with "0").
bool host_moe_expert_filter_enabled();

}  // namespace vxg
