#include "runners/qwen35/qwen35_decode_args.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg_q35 {

Q35ExpertShard q35_plan_expert_shard(const Q35DecodeArgs& a) {
    Q35ExpertShard s;
    s.n_local = a.n_expert;
    if (!a.plan_mode() || a.n_expert < 1) return s;
    // A process of a multi-process group holds its ranks' share of the global degree.
    const int global = vxg::g_tp_global_degree.load();
    const int degree = global > 0 ? global : a.tp_degree;
    s.n_local = a.n_expert / degree;
    s.even = a.n_expert % degree == 0 && s.n_local >= a.n_expert_used;
    s.first = (vxg::g_tp_rank_offset.load() + vxg::g_active_rank) * s.n_local;
    return s;
}

}  // namespace vxg_q35
