#pragma once
// Per-rank graphs that fused entries leave pending in tensor-parallel plan mode: the
// plan handed to the caller points into the record, which owns everything the graph uses.

#include <array>
#include <vector>

#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg {

struct FfnTpPending {
    PooledContextHandle context;
    BufferHandle buffer;
    std::vector<BufferHandle> host_buffers;
    std::vector<float> staging;
    TpRankPlan plan;

    FfnTpPending() = default;
    ~FfnTpPending() { reset(); }
    FfnTpPending(const FfnTpPending&) = delete;
    FfnTpPending& operator=(const FfnTpPending&) = delete;

    // Empties the plan first, then frees what the graph lived in.
    void reset();
    bool holds_graph() const { return context || plan.graph; }
};

using FfnTpPendingTable = std::array<FfnTpPending, kMaxRanks>;

extern FfnTpPendingTable g_mmadd_tp;
extern FfnTpPendingTable g_ffn_tp;

// Plan mode: a plan output to fill and a degree of at least 2 (argument or global).
bool fused_plan_mode(int degree, void** plan_out);

// The calling rank's record of table.
FfnTpPending& active_pending(FfnTpPendingTable& table);

// Resets every record that holds something, each with the active rank set to its rank.
void release_pending(FfnTpPendingTable& table);

}  // namespace vxg
