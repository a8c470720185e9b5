/*
 * Keeps the resources of pending fused graphs, one record per rank, in separate tables for
 * matmul_add and the feed-forward block. A planning matmul_add picks its record with
 * active_pending and resets it before building anew; the release exports empty the records that
 * still hold a graph.
 */
#include "runtime/fused/fused_tp_pending.h"

#include "graphops/fused_blocks.h"
#include "runtime/core/entry.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg {

FfnTpPendingTable g_mmadd_tp;
FfnTpPendingTable g_ffn_tp;

void FfnTpPending::reset() {
    plan.reset();
    while (!host_buffers.empty()) host_buffers.pop_back();
    staging.clear();
    // clear() keeps the capacity, so shrink_to_fit asks for the memory back.
    staging.shrink_to_fit();
    buffer.reset();
    context.reset();
}

bool fused_plan_mode(int degree, void** plan_out) {
    return plan_out && (degree >= 2 || g_tp_global_degree.load() >= 2);
}

FfnTpPending& active_pending(FfnTpPendingTable& table) {
    // A rank outside 0 to kMaxRanks - 1, such as -1, uses record 0.
    const int32_t rank = g_active_rank >= 0 && g_active_rank < kMaxRanks ? g_active_rank : 0;
    return table[size_t(rank)];
}

void release_pending(FfnTpPendingTable& table) {
    for (int32_t r = 0; r < kMaxRanks; ++r) {
        FfnTpPending& rec = table[size_t(r)];
        if (!rec.holds_graph()) continue;
        ActiveRankScope scope(r);
        rec.reset();
    }
}

}  // namespace vxg

extern "C" {

void VXGgml_ReleaseFusedMatmulAddTpGraphs(void) {
    vxg::guarded_void_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "fused matmul_add release"},
                            [] { vxg::release_pending(vxg::g_mmadd_tp); });
}

void VXGgml_ReleaseFusedFfnTpGraphs(void) {
    vxg::guarded_void_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "fused FFN release"},
                            [] { vxg::release_pending(vxg::g_ffn_tp); });
}

}  // extern "C"
