#pragma once
// Staging of a V4.1 step's Engram rows into its graph: with device tables the row ids
// go up and the graph gathers; with host tables the rows are gathered on the model's
// I/O pool and go up as floats.

#include <cstdint>

#include "deepseek/dsv4_model.h"
#include "deepseek/graph_build_result.h"

namespace vxg_dsv4 {

// ids: hash_tokens' output for the T tokens (layer-major, then token, then lookup).
// With use_mask, tokens whose mask byte is set stage zeros (host tables). Throws a
// runtime error on a dimension overflow, an id outside its table, or a table the
// layout does not describe.
void dsv41_stage_engram(dsv4_model& m, graph_build_result& r, const int32_t* ids, int64_t T, const uint8_t* token_mask,
                        int32_t use_mask);

}  // namespace vxg_dsv4
