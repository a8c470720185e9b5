#pragma once
// Per-rank holders of what a plan-mode Gemma 4 verification leaves for the
// tensor-parallel driver: the graph's context, its buffers and the plan pointing into
// them. One array for the dense model, one for the mixture-of-experts model.

#include <vector>

#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg_gemma4 {

struct G4VerifyTpPending {
    vxg::PooledContextHandle ctx;
    vxg::BufferHandle buffer;
    std::vector<vxg::BufferHandle> buffers;
    vxg::TpRankPlan plan;
    // The cached device copies the plan's graph reads stay until the record empties.
    vxg::CachePins pins;

    G4VerifyTpPending() = default;
    G4VerifyTpPending(const G4VerifyTpPending&) = delete;
    G4VerifyTpPending& operator=(const G4VerifyTpPending&) = delete;
    ~G4VerifyTpPending();

    // Empties the plan, then frees the further buffers (last first), the buffer and the
    // context, then unpins; vector storage is kept for the next plan.
    void reset();
    bool holds() const { return ctx || plan.graph; }
};

using G4MoEVerifyTpPending = G4VerifyTpPending;

extern G4VerifyTpPending g_g4_verify_tp_pending[vxg::kMaxRanks];
extern G4MoEVerifyTpPending g_g4moe_verify_tp_pending[vxg::kMaxRanks];

// Resets every rank's record that holds something, each under its own active rank.
void release_verify_tp_pending(G4VerifyTpPending* records);

}  // namespace vxg_gemma4
