#pragma once
// ggml's CPU norms abort the process on an epsilon below zero or NaN. Callers hand the
// library their epsilons, so every graph is checked for such a node before it runs and
// refused instead.

#include "ggml.h"

namespace vxg {

// False when a layer, RMS or L2 norm of the graph (views included) has an epsilon that
// is not a non-negative number.
bool graph_norm_epsilons_valid(const ggml_cgraph* graph);

}  // namespace vxg
