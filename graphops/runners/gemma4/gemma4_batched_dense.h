#pragma once
// What the dense model adds to the batched decode graph: each sequence's window per
// layer, and the gated feed-forward block with its per-layer inputs.

#include <vector>

#include "ggml.h"
#include "runners/gemma4/gemma4_batched_graph.h"

namespace vxg_gemma4 {

struct G4DenseFfn {
    ggml_tensor *norm = nullptr, *gate_up = nullptr, *down = nullptr, *post = nullptr;
    ggml_tensor *ple_gate = nullptr, *ple_proj = nullptr, *ple_post = nullptr;
};

// keep_shapes: windows padded to 256-row blocks (graphs that are kept).
std::vector<G4BatchedLayerPlan> g4_dense_batched_plan(const G4BatchedArgs& a, bool keep_shapes);

// The feed-forward tensors go into f, which must outlive the family.
G4BatchedFamily g4_dense_batched_family(const G4BatchedArgs& a, std::vector<G4DenseFfn>& f);

}  // namespace vxg_gemma4
