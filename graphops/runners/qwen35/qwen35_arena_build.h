#pragma once
// The kept graph of a Qwen 3.5 arena: one token per lane, each lane's key/value rows
// written into its slot of the arena tensors by row index and its states stepped in
// place, attention of every lane over its slot under one mask row per lane.

#include "runners/qwen35/qwen35_arena.h"
#include "runners/qwen35/qwen35_arena_args.h"

namespace vxg_q35arena {

// Builds arena e for the step (its key and geometry set); 0 with the last error set and
// the graph released on failure.
int qab_build(QabEntry& e, const QabArgs& a);

}  // namespace vxg_q35arena
