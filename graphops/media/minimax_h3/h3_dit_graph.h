#pragma once
// The graph of one diffusion-transformer step, built on a checked descriptor.

#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_dit_plan.h"

namespace vxg_h3 {

// Inputs, weights and both outputs of the step, in call's context.
void build_dit_graph(H3Call& call, const VXGgmlMiniMaxH3DitDesc& d, const DitPlan& plan);

}  // namespace vxg_h3
