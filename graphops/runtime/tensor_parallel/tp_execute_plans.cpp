// Runs every rank's plan segment by segment: segments of all ranks are queued before any
// host work, then host-MoE layers and boundary sums join the ranks.
#include <vector>

#include "ggml-impl.h"
#include "runtime/graph/norm_guard.h"
#include "runtime/graph/compute.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg {

namespace {
// Graphs must be waited for on the same backend they were queued on, so queueing and synchronizing
// both resolve it here.
ggml_backend_t plan_backend(const TpRankPlan& p, int rank) {
    return p.backend ? p.backend : g_device_states[rank].backend;
}

// Compares segment counts and the exact flag, not the node indices, so ranks may cut their graphs
// at different nodes. A plan with 3 ends needs 2 boundary entries, and 2 moe_index entries if it
// has host-MoE segments. Rank 0's moe_index and boundary entries steer the whole set, so all plans
// must place theirs at the same segments.
bool plans_agree(TpRankPlan** plans, int n) {
    const TpRankPlan* p0 = plans[0];
    if (!p0 || !p0->graph || p0->ends.empty()) return false;
    const size_t e = p0->ends.size();
    for (int r = 0; r < n; ++r) {
        const TpRankPlan* p = plans[r];
        if (!p || !p->graph || p->ends.size() != e || p->boundary.size() != e - 1 || p->exact != p0->exact ||
            p->host_moe_segments.size() != p0->host_moe_segments.size())
            return false;
        if (!p0->host_moe_segments.empty() && p->moe_index.size() != e - 1) return false;
    }
    return true;
}

void synchronize_all(TpRankPlan** plans, int n) {
    for (int r = 0; r < n; ++r) {
        ActiveRankScope scope(r);
        synchronize_checked(plan_backend(*plans[r], r));
    }
}

// A null tensor, null host pointer or zero size means the plan asks for no download.
void download_if_set(ggml_tensor* t, void* host, size_t bytes) {
    if (t && host && bytes) ggml_backend_tensor_get(t, host, 0, bytes);
}

// Computes the layer once, from rank 0's segment, and hands the result to the other ranks. Every
// rank is synchronized first because the host work depends on tensors the queued segments are
// still producing. The output buffer is thread_local so that repeated layers reuse its storage.
bool run_host_moe(TpRankPlan** plans, int n, int m) {
    thread_local std::vector<float> s_moe_out;
    synchronize_all(plans, n);
    {
        ActiveRankScope scope(0);
        const HostMoeSegment& seg0 = plans[0]->host_moe_segments[m];
        if (!host_moe_compute_segment(seg0, s_moe_out, "Tensor-parallel host MoE", nullptr, false, nullptr))
            return false;
        host_moe_upload_segment(seg0, s_moe_out.data());
    }
    for (int r = 1; r < n; ++r) {
        ActiveRankScope scope(r);
        const HostMoeSegment& seg = plans[r]->host_moe_segments[m];
        // Zeros on the other ranks let a later cross-rank sum count the layer once: with two ranks
        // a value of 5 gives 5 + 0 = 5, where two copies would give 10.
        if (seg.zero_on_other_ranks)
            host_moe_zero_segment(seg);
        else
            host_moe_upload_segment(seg, s_moe_out.data());
    }
    return true;
}

// Sums the ranks of this process first, then passes one copy through the callback and writes the
// answer to every rank. Rank 0's tensor can stand for all of them because the local sum left the
// same values everywhere.
bool reduce_boundary(TpRankPlan** plans, int n, size_t s, TpReduceCallback reduce, void* user) {
    thread_local std::vector<float> s_xnode;
    std::vector<ggml_tensor*> tensors(n);
    for (int r = 0; r < n; ++r) tensors[r] = plans[r]->boundary[s];
    if (n > 1 && !tp_reduce_segment(tensors.data(), n, plans[0]->exact, false)) return false;
    if (!reduce) return true;
    ggml_tensor* t0 = tensors[0];
    if (t0->type != GGML_TYPE_F32) {
        set_last_error("Distributed tensor-parallel AllReduce requires F32 partials.");
        return false;
    }
    const int64_t count = ggml_nelements(t0);
    // The buffer only grows and may be longer than this tensor, so transfers use bytes and not its
    // size.
    if (s_xnode.size() < static_cast<size_t>(count)) s_xnode.resize(count);
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    {
        ActiveRankScope scope(0);
        synchronize_checked(plan_backend(*plans[0], 0));
        ggml_backend_tensor_get(t0, s_xnode.data(), 0, bytes);
    }
    if (!reduce(user, s_xnode.data(), static_cast<int>(count))) {
        set_last_error("Distributed tensor-parallel AllReduce callback failed.");
        return false;
    }
    for (int r = 0; r < n; ++r) {
        ActiveRankScope scope(r);
        ggml_backend_tensor_set(tensors[r], s_xnode.data(), 0, bytes);
    }
    return true;
}
}  // namespace

// For each segment, queues all ranks before joining any of them, so the devices work at the same
// time. With ends {4, 9} a rank runs nodes 0 to 3, the joins at that cut, then nodes 4 to 8.
// Outputs are downloaded only after the last segment has finished on every rank.
bool tp_execute_plans(TpRankPlan** plans, int n, TpReduceCallback reduce, void* user) {
    if (!plans || n < 1 || n > kMaxRanks) {
        set_last_error("Invalid tensor-parallel execution plan set.");
        return false;
    }
    if (!plans_agree(plans, n)) {
        set_last_error("Tensor-parallel execution plans disagree on their segment structure.");
        return false;
    }
    const TpRankPlan& p0 = *plans[0];
    const size_t segments = p0.ends.size();
    std::vector<int> previous(n, 0);
    // Views stay alive until every queued compute has been waited for.
    std::vector<ggml_cgraph> views;
    // Reserving the largest possible count keeps push_back from moving the views, whose addresses
    // are handed to asynchronous computes.
    views.reserve(segments * n);
    for (size_t s = 0; s < segments; ++s) {
        for (int r = 0; r < n; ++r) {
            const int end = plans[r]->ends[s];
            // A segment can be empty: a boundary on the last node of a 9-node graph gives ends {9,
            // 9}, and the second has nothing to run.
            if (previous[r] >= end) continue;
            ActiveRankScope scope(r);
            views.push_back(ggml_graph_view(plans[r]->graph, previous[r], end));
            ErrorCountCheck check;
            if (!graph_norm_epsilons_valid(&views.back()) ||
                ggml_backend_graph_compute_async(plan_backend(*plans[r], r), &views.back()) != GGML_STATUS_SUCCESS) {
                // Other ranks may still be running graphs held in views, which is destroyed on
                // return.
                synchronize_all(plans, n);
                set_last_error("Tensor-parallel segment execution failed.");
                return false;
            }
            previous[r] = end;
        }
        // The last segment has no cut after it, and boundary and moe_index hold one entry fewer
        // than ends.
        if (s + 1 == segments) break;
        // One cut can carry both joins. The host-MoE result has to be in place before the sum,
        // which may depend on it.
        if (!p0.host_moe_segments.empty() && p0.moe_index[s] >= 0 && !run_host_moe(plans, n, p0.moe_index[s])) {
            synchronize_all(plans, n);
            return false;
        }
        if (p0.boundary[s] && !reduce_boundary(plans, n, s, reduce, user)) {
            synchronize_all(plans, n);
            return false;
        }
    }
    synchronize_all(plans, n);
    for (int r = 0; r < n; ++r) {
        ActiveRankScope scope(r);
        const TpRankPlan& p = *plans[r];
        download_if_set(p.output_tensor, p.output_host, p.output_bytes);
        for (const auto& d : p.extra_downloads) download_if_set(d.tensor, d.host, d.bytes);
    }
    return true;
}

}  // namespace vxg
