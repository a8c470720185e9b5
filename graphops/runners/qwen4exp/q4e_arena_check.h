#pragma once
// The arena batched decode's checks of its arguments before the arena is touched.

#include <string>

#include "runners/qwen4exp/q4e_arena_args.h"

namespace vxg::q4e {

// The message of the first failing check, empty when the call is sound; max_rows
// receives the largest position + 1 of the batch.
std::string q4ab_check(const Q4abCall& c, int64_t& max_rows);

}  // namespace vxg::q4e
