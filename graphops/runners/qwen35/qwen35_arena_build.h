#pragma once
// The kept graph of a Qwen 3.5 arena: one token per lane, each lane's key/value rows
// written into its slot of the arena tensors by row index and its states stepped in
// place, attention of every lane over its slot under one mask row per lane.

#include "runners/qwen35/qwen35_arena.h"
#include "runners/qwen35/qwen35_arena_args.h"

namespace vxg_q35arena {

// Keys e to the step's model and geometry with lanes empty slots of rows rows each.
void qab_set_key(QabEntry& e, const QabArgs& q, int lanes, int64_t rows);

// Builds arena e for the step (its key and geometry set); 0 with the last error set and
// the graph released on failure.
int qab_build(QabEntry& e, const QabArgs& a);

}  // namespace vxg_q35arena
