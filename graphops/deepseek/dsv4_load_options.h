#pragma once
// Options of a DeepSeek load that only the library itself sets (tests and benchmarks of
// the fused paths); the C API and the environment never reach them.

#include "deepseek/dsv4_model.h"

namespace vxg_dsv4 {

struct dsv4_load_options {
    // Emit the fused custom operators into graphs; the loader then builds rope tables.
    bool fused_ops = false;
};

// Copies the options into a model being loaded; the loader calls it before the
// rope-table steps, which run only when fused_ops ends up set.
void apply_load_options(dsv4_model& m, const dsv4_load_options& options);

}  // namespace vxg_dsv4
