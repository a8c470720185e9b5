#pragma once
// Per-rank holders of what a plan-mode Gemma 4 verification leaves for the
// tensor-parallel driver: the graph's context, its buffers and the plan pointing into
// them. One array for the dense model, one for the mixture-of-experts model.

#include "runners/shared/tp_pending_graph.h"

namespace vxg_gemma4 {

using G4VerifyTpPending = vxg::TpPendingGraph;
using G4MoEVerifyTpPending = G4VerifyTpPending;

extern G4VerifyTpPending g_g4_verify_tp_pending[vxg::kMaxRanks];
extern G4MoEVerifyTpPending g_g4moe_verify_tp_pending[vxg::kMaxRanks];

// Resets every rank's record that holds something, each under its own active rank.
inline void release_verify_tp_pending(G4VerifyTpPending* records) { vxg::release_tp_pending_graphs(records); }

}  // namespace vxg_gemma4
