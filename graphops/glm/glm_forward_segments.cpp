// Segmented tensor-parallel execution: every rank runs its own graph up to a reduction
// point, the ranks' boundary tensors are summed, and the next segment goes on from there.
#include <cstdio>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml-impl.h"
#include "glm/glm_forward.h"
#include "glm/glm_graph_cache.h"
#include "runtime/tensor_parallel/tp_host_allreduce.h"

namespace vxg_glm {
namespace {

// compute_segmented walks the plans' cut points: in each round every rank submits its next slice
// of nodes asynchronously, then reduce overwrites the ranks' boundary tensors with their sum,
// which the next slices read as ordinary node results. reduce tries the model's collective and
// otherwise goes through host_reduce, whose per-rank buffers live in the model's staging and are
// reused from one reduction to the next. The last segment has no reduction after it, only a wait
// for all ranks.
const char kSegmentedFailed[] = "[glm] segmented TP graph compute failed\n";

ggml_backend_t rank_backend(const glm_model& m, int rank) { return m.backends[rank_place(rank, m.n_gpu)]; }

// Runs body(r) for ranks 1.. on their own threads and rank 0 on the caller's; joins all.
template <class F>
void each_rank(int tp, F&& body) {
    // The threads hold body by reference and run it concurrently, so a body may write only its own
    // rank's data.
    std::vector<std::thread> threads;
    threads.reserve(size_t(tp - 1));
    for (int r = 1; r < tp; ++r) threads.emplace_back([&body, r] { body(r); });
    body(0);
    for (std::thread& t : threads) t.join();
}

// The count is taken from rank 0 and read as floats, so the tensors must be F32 and equally long;
// compute_segmented checks both before it reduces.
void host_reduce(glm_model& m, ggml_tensor** tensors, int tp) {
    const int64_t count = ggml_nelements(tensors[0]);
    std::vector<std::vector<float>>& st = m.staging.rank_sums;
    // The buffers are sized here, before any thread starts, so that the threads only fill memory
    // that no longer moves.
    if (int(st.size()) < tp) st.resize(size_t(tp));
    std::vector<float*> bufs(static_cast<size_t>(tp));
    for (int r = 0; r < tp; ++r) {
        st[size_t(r)].resize(size_t(count));
        bufs[size_t(r)] = st[size_t(r)].data();
    }
    const size_t bytes = size_t(count) * sizeof(float);
    each_rank(tp, [&](int r) {
        // The segment was only submitted, so its boundary may not be computed yet; without this
        // wait the copy could read old values.
        ggml_backend_synchronize(rank_backend(m, r));
        ggml_backend_tensor_get(tensors[r], bufs[size_t(r)], 0, bytes);
    });
    vxg::tp_host_allreduce_mt(bufs.data(), tp, count);
    each_rank(tp, [&](int r) { ggml_backend_tensor_set(tensors[r], bufs[size_t(r)], 0, bytes); });
}

// Sums the ranks' tensors in place: the backend collective while it works, else the host.
void reduce(glm_model& m, ggml_tensor** tensors, int tp) {
    bool done = false;
    glm_tp_comm* comm = m.tp_comm.get();
    if (comm != nullptr) {
        done = comm->context != nullptr && comm->allreduce != nullptr && comm->allreduce(comm->context, tensors);
        // A collective that failed once is not trusted again.
        if (!done) m.tp_comm.reset();
    }
    // Announced after the attempt, so the line names the path that served the first reduction.
    if (!m.tp_reduction_announced) {
        m.tp_reduction_announced = true;
        std::fprintf(stderr, "[glm] segmented TP reductions active via %s\n",
                     done ? "backend device collective" : "host staging");
    }
    if (!done) host_reduce(m, tensors, tp);
}

}  // namespace

bool compute_segmented(glm_model& m, graph_build_result& rank0) {
    const int tp = m.n_rank;
    if (tp < 2 || int(rank0.rank_graphs.size()) + 1 != tp) {
        std::fprintf(stderr, kSegmentedFailed);
        return false;
    }
    std::vector<graph_build_result*> ranks{&rank0};
    for (auto& r : rank0.rank_graphs) ranks.push_back(r.get());
    // prev[r] is the first node of rank r not yet submitted. Ends of {1, 2, 3} give the slices [0,
    // 1), [1, 2) and [2, 3).
    std::vector<int32_t> prev(static_cast<size_t>(tp), 0);
    std::vector<ggml_tensor*> tensors(static_cast<size_t>(tp));
    const size_t n_seg = rank0.plan.ends.size();
    for (size_t s = 0; s < n_seg; ++s) {
        for (int r = 0; r < tp; ++r) {
            const vxg::TpRankPlan& plan = ranks[size_t(r)]->plan;
            if (plan.ends.size() != n_seg) {
                std::fprintf(stderr, kSegmentedFailed);
                return false;
            }
            const int32_t end = plan.ends[s];
            // An empty segment computes nothing, but the rank still takes part in the reduction
            // below.
            if (end <= prev[size_t(r)]) continue;
            ggml_cgraph view = ggml_graph_view(ranks[size_t(r)]->graph, prev[size_t(r)], end);
            prev[size_t(r)] = end;
            if (ggml_backend_graph_compute_async(rank_backend(m, r), &view) != GGML_STATUS_SUCCESS) {
                std::fprintf(stderr, "[glm] rank %d TP segment %zu compute failed\n", r, s);
                std::fprintf(stderr, kSegmentedFailed);
                return false;
            }
        }
        if (s + 1 == n_seg) break;
        for (int r = 0; r < tp; ++r) {
            const vxg::TpRankPlan& plan = ranks[size_t(r)]->plan;
            if (plan.boundary.size() < s + 1) {
                std::fprintf(stderr, kSegmentedFailed);
                return false;
            }
            ggml_tensor* t = plan.boundary[s];
            // Rank 0 comes first in this loop, so tensors[0] already holds this segment's boundary
            // when the other ranks are compared with it.
            if (t == nullptr || t->type != GGML_TYPE_F32 ||
                (r > 0 && ggml_nelements(t) != ggml_nelements(tensors[0]))) {
                std::fprintf(stderr, "[glm] invalid rank %d TP reduction tensor at segment %zu\n", r, s);
                std::fprintf(stderr, kSegmentedFailed);
                return false;
            }
            tensors[size_t(r)] = t;
        }
        reduce(m, tensors.data(), tp);
    }
    // The last segments are still running; the caller may read outputs only once every rank has
    // finished.
    for (int r = 0; r < tp; ++r) ggml_backend_synchronize(rank_backend(m, r));
    return true;
}

}  // namespace vxg_glm
