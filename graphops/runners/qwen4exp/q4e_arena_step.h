#pragma once
// One decode step on a chosen arena entry: slots for the batch, joins of rows and states
// the arena does not hold yet, the inputs and index plans, the compute and the outputs.

#include "runners/qwen4exp/q4e_arena.h"
#include "runners/qwen4exp/q4e_arena_args.h"

namespace vxg::q4e {

// 1, 0 or -1 (graph failed, the entry released) with the last error set; throws
// Q4abFlushFailure when a write-back fails.
int q4ab_step(Q4abPool& pool, int entry, const Q4abCall& c);

}  // namespace vxg::q4e
