/*
 * Empties pending records so that the plan goes before the buffers and context it points into, and
 * the pins go last.
 */
#include "runners/shared/tp_pending_graph.h"

namespace vxg {

void TpPendingGraph::reset() {
    plan.reset();
    while (!buffers.empty()) buffers.pop_back();
    buffer.reset();
    ctx.reset();
    pins.release();
}

TpPendingGraph::~TpPendingGraph() {
    plan = TpRankPlan{};
    while (!buffers.empty()) buffers.pop_back();
}

void release_tp_pending_graphs(TpPendingGraph* records) {
    for (int r = 0; r < kMaxRanks; ++r) {
        if (!records[r].holds()) continue;
        // Each record is emptied with its own rank active; empty records are skipped.
        ActiveRankScope scope(r);
        records[r].reset();
    }
}

}  // namespace vxg
