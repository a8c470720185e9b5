#pragma once
// Finding and reading a DSpark drafter GGUF beside a DeepSeek V4 model.

#include <cstdint>

#include "deepseek/dsv4_gguf_shards.h"
#include "deepseek/dsv4_model.h"

namespace vxg_dsv4 {

// With no path: *drafter_bytes = 0 and true. Otherwise reads the drafter's metadata into
// the model, appends the file to the shard list and its tensors to the directory, and sets
// has_dspark. False, after printing why to standard error, when the drafter is unusable.
bool dsv4_scan_dspark(dsv4_model& m, const char* path, shard_files& shards, tensor_directory& dir,
                      uint64_t* drafter_bytes);

}  // namespace vxg_dsv4
