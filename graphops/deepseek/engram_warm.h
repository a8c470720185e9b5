#pragma once
// Load-time warming of a V4.1 model's host-mapped Engram tables: in the foreground, or
// on a background thread that the model's teardown stops; and the memory-advice report.

#include <cstdint>
#include <string>
#include <vector>

#include "deepseek/dsv4_model.h"

namespace vxg_dsv41 {

// VX_DSV41_ENGRAM_RANDOM: null selects random access when more than one I/O thread
// gathers rows; "1" and "0" force it; anything else throws.
bool resolve_engram_random(const char* value, uint32_t io_threads);

}  // namespace vxg_dsv41

namespace vxg_dsv4 {

// Warms the Engram tables as VX_DSV41_ENGRAM_WARM asks (0: not at all, positive: now,
// unset or negative: on engram_warm_thread). False only when a foreground warm failed.
// shard_paths are the model's files in shard order.
bool dsv4_warm_engram(dsv4_model& m, const std::vector<std::string>& shard_paths, bool random_access,
                      bool explicit_request);

// Prints the advice line for the tables; the background warmer prints it when it ends.
void engram_advice_report(const dsv4_model& m, bool random_access, bool explicit_request);

}  // namespace vxg_dsv4
