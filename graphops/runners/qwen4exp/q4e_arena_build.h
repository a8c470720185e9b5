#pragma once
// The kept graph of a Qwen4 experimental arena: one token per slot, each slot's mixers
// over its own cache and state views, the feed-forward blocks and the head over every
// slot's row at once (each row computed as its own one-row decode).

#include "runners/qwen4exp/q4e_arena.h"
#include "runners/qwen4exp/q4e_arena_args.h"

namespace vxg::q4e {

// The geometry key of the call.
Q4abGeometry q4ab_geometry(const Q4abCall& c);

// Builds e for the call (row capacity set, slots empty); 0 with the last error set and
// e released on failure.
int q4ab_build(Q4abEntry& e, const Q4abCall& c);

}  // namespace vxg::q4e
