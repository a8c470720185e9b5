/*
 * Merges a graph's sum boundaries and host-MoE stops into one ascending list of cuts that divides
 * the graph into segments. Each end is exclusive, and a cut shared by both sources appears once.
 * The graph, boundary and host-MoE segments must be filled in beforehand; boundary is read as
 * input and then rewritten to match the merged cuts.
 */
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "runtime/core/last_error.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg {

void TpRankPlan::reset(ggml_backend_t b, bool exact_sum) {
    *this = TpRankPlan{};
    backend = b;
    exact = exact_sum;
}

bool tp_plan_segments(TpRankPlan& plan, const std::vector<ggml_tensor*>& boundary_tensors) {
    plan.ends.clear();
    plan.moe_index.clear();
    if (!plan.graph) return false;
    const int n_nodes = ggml_graph_n_nodes(plan.graph);
    std::unordered_map<const ggml_tensor*, int> index;
    for (int i = 0; i < n_nodes; ++i) index.emplace(ggml_graph_node(plan.graph, i), i);

    std::vector<std::pair<int, ggml_tensor*>> cuts;
    for (size_t j = 0; j < boundary_tensors.size(); ++j) {
        auto it = index.find(boundary_tensors[j]);
        if (it == index.end()) {
            set_last_error("Tensor-parallel plan: a segment boundary tensor is not a node of the built graph.");
            return false;
        }
        // The node marks where to cut, one past its index; the tensor to sum is the plan's own
        // entry at the same position, or null for a cut without a sum.
        cuts.emplace_back(it->second + 1, j < plan.boundary.size() ? plan.boundary[j] : nullptr);
    }
    std::stable_sort(cuts.begin(), cuts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The sort is stable, so the first listed of several tensors at one cut is kept.
    cuts.erase(std::unique(cuts.begin(), cuts.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               cuts.end());

    std::vector<int> moe_ends;
    if (!plan.host_moe_segments.empty()) {
        if (!host_moe_build_segment_ends(plan.graph, plan.host_moe_segments, moe_ends, "Tensor-parallel plan"))
            return false;
        moe_ends.pop_back();
    }

    plan.boundary.clear();
    size_t a = 0, b = 0;
    // Sum cuts at 3 and 7 and a host-MoE stop at 7 in a 10-node graph give ends {3, 7, 10} and
    // moe_index {-1, 0}.
    while (a < cuts.size() || b < moe_ends.size()) {
        const int ea = a < cuts.size() ? cuts[a].first : INT32_MAX;
        const int eb = b < moe_ends.size() ? moe_ends[b] : INT32_MAX;
        const int end = std::min(ea, eb);
        plan.ends.push_back(end);
        plan.boundary.push_back(ea == end ? cuts[a].second : nullptr);
        plan.moe_index.push_back(eb == end ? static_cast<int32_t>(b) : -1);
        if (ea == end) ++a;
        if (eb == end) ++b;
    }
    plan.ends.push_back(n_nodes);
    return true;
}

}  // namespace vxg
