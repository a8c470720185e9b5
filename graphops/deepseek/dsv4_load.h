#pragma once
// Loading a DeepSeek V4 / V4.1 model from its GGUF file (or the first of its shards)
// into a ready-to-serve model record.

#include "deepseek/dsv4_load_options.h"
#include "deepseek/dsv4_model.h"

namespace vxg_dsv4 {

// The whole loading sequence. Null after a refusal (reported through the load-refusal
// report, or by its own standard-error lines only); throws on the failures that end a
// load by exception. A failed load releases everything it created.
dsv4_model* dsv4_load(const char* path, int max_devices, int n_ctx, int ubatch, int n_threads,
                      const char* dspark_path, int n_cpu_moe, const char* backend, int tp_ranks,
                      const dsv4_load_options& options = {});

}  // namespace vxg_dsv4
