#pragma once
// A rank's record of what a plan-mode runner call leaves for the tensor-parallel driver:
// the graph's context, its buffers and the plan pointing into them.

#include <vector>

#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg {

struct TpPendingGraph {
    PooledContextHandle ctx;
    BufferHandle buffer;
    std::vector<BufferHandle> buffers;
    TpRankPlan plan;
    // The cached device copies the plan's graph reads stay until the record empties.
    CachePins pins;

    TpPendingGraph() = default;
    TpPendingGraph(const TpPendingGraph&) = delete;
    TpPendingGraph& operator=(const TpPendingGraph&) = delete;
    ~TpPendingGraph();

    // Empties the plan, then frees the further buffers (last first), the buffer and the
    // context, then unpins; vector storage is kept for the next plan.
    void reset();
    bool holds() const { return ctx || plan.graph; }
};

// Resets every rank's record (records[0 .. kMaxRanks)) that holds something, each under
// its own active rank.
void release_tp_pending_graphs(TpPendingGraph* records);

}  // namespace vxg
