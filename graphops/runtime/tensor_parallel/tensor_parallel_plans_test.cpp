// Cutting rank graphs at their boundaries and executing the plans of several loopback
// ranks, against sums computed in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "graphops.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_plan.h"
#include "testing/test_backend.h"

namespace {

std::string last() { return VXGgml_GetLastError(); }

// A chain of n_ops scale nodes over a 1-D input; nodes[i] is the i-th node.
struct ChainGraph {
    // Owns the metadata of graph and nodes, so it has to live as long as they are used.
    vxg::ContextHandle ctx;
    ggml_cgraph* graph = nullptr;
    std::vector<ggml_tensor*> nodes;

    explicit ChainGraph(int n_ops) {
        // The last argument turns off data allocation: cutting looks at the order of nodes only,
        // so these graphs are never computed.
        ctx.reset(ggml_init({ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true}));
        ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
        for (int i = 0; i < n_ops; ++i) {
            t = ggml_scale(ctx.get(), t, 1.0f);
            // The input is a leaf and not a node, so nodes[i] is also node i of the built graph.
            nodes.push_back(t);
        }
        graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, t);
    }
};

TEST(TensorParallelPlanCut, EndsFollowNodeOrder) {
    ChainGraph g(10);
    vxg::TpRankPlan plan;
    plan.graph = g.graph;
    // Given in reverse on purpose: the cut has to sort boundaries into node order.
    plan.boundary = {g.nodes[7], g.nodes[3]};
    ASSERT_TRUE(vxg::tp_plan_segments(plan, {g.nodes[7], g.nodes[3]}));
    // Ends are exclusive. Node 3 closes the first segment at 4, node 7 the second at 8, and the
    // rest runs to the node count, 10.
    EXPECT_EQ(plan.ends, (std::vector<int32_t>{4, 8, 10}));
    EXPECT_EQ(plan.boundary, (std::vector<ggml_tensor*>{g.nodes[3], g.nodes[7]}));
    // One entry per boundary; -1 means that no host-MoE segment ends there.
    EXPECT_EQ(plan.moe_index, (std::vector<int32_t>{-1, -1}));

    // The same tensor twice gives one cut: node 5 ends a segment at 6, and the tail ends at 10.
    plan.boundary = {g.nodes[5], g.nodes[5]};
    ASSERT_TRUE(vxg::tp_plan_segments(plan, {g.nodes[5], g.nodes[5]}));
    EXPECT_EQ(plan.ends, (std::vector<int32_t>{6, 10}));

    // Without boundaries the whole graph is a single segment.
    plan.boundary.clear();
    ASSERT_TRUE(vxg::tp_plan_segments(plan, {}));
    EXPECT_EQ(plan.ends, (std::vector<int32_t>{10}));
    EXPECT_TRUE(plan.boundary.empty());

    // A tensor from another graph cannot be placed in the node order, so the cut is refused.
    ChainGraph other(2);
    EXPECT_FALSE(vxg::tp_plan_segments(plan, {other.nodes[0]}));
    EXPECT_EQ(last(), "Tensor-parallel plan: a segment boundary tensor is not a node of the built graph.");
    vxg::TpRankPlan empty;
    EXPECT_FALSE(vxg::tp_plan_segments(empty, {}));
}

TEST(TensorParallelPlanCut, HostMoeEndsMergeWithBoundaries) {
    // Input, ids and weights of the expert layer are nodes 1, 2 and 4: the layer ends at 5.
    ChainGraph g(8);
    vxg::TpRankPlan plan;
    plan.graph = g.graph;
    vxg::HostMoeSegment seg;
    seg.input = g.nodes[1];
    seg.ids = g.nodes[2];
    seg.weights = g.nodes[4];
    // The output does not cause a cut of its own: no end at 7 appears below.
    seg.output = g.nodes[6];
    plan.host_moe_segments = {seg};
    plan.boundary = {g.nodes[4], g.nodes[1]};
    ASSERT_TRUE(vxg::tp_plan_segments(plan, {g.nodes[4], g.nodes[1]}));
    // Node 1 ends a segment at 2. The expert layer ends after node 4, the last of its three
    // tensors, which is also a boundary, so both share the end at 5.
    EXPECT_EQ(plan.ends, (std::vector<int32_t>{2, 5, 8}));
    EXPECT_EQ(plan.boundary, (std::vector<ggml_tensor*>{g.nodes[1], g.nodes[4]}));
    // The second boundary closes host_moe_segments[0], hence index 0; the first is an ordinary
    // one.
    EXPECT_EQ(plan.moe_index, (std::vector<int32_t>{-1, 0}));

    plan.host_moe_segments[0].weights = nullptr;
    EXPECT_FALSE(vxg::tp_plan_segments(plan, {}));
    EXPECT_EQ(last(), "Tensor-parallel plan: host-MoE boundary tensor missing from the graph.");
}

// One rank's step: a = x * (rank + 1) is summed over ranks, then b = a * 2 (output).
struct RankStep {
    // Declared before buffer: members are destroyed in reverse order, so the buffer goes before
    // the context whose tensors live in it.
    vxg::ContextHandle ctx;
    vxg::BufferHandle buffer;
    ggml_tensor* x = nullptr;
    ggml_tensor* a = nullptr;
    ggml_tensor* b = nullptr;
    vxg::TpRankPlan plan;
    std::vector<float> out;

    // Builds, allocates and fills the graph with the given rank active, then cuts it after a. The
    // plan keeps a pointer into out, so a RankStep must stay where it was built; the tests hold it
    // by unique_ptr.
    RankStep(int rank, const std::vector<float>& input, ggml_type boundary_type = GGML_TYPE_F32) : out(input.size()) {
        vxg::ActiveRankScope scope(rank);
        ctx.reset(ggml_init({ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true}));
        x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, static_cast<int64_t>(input.size()));
        a = ggml_scale(ctx.get(), x, static_cast<float>(rank + 1));
        if (boundary_type != GGML_TYPE_F32) a = ggml_cast(ctx.get(), a, boundary_type);
        b = ggml_scale(ctx.get(), a, 2.0f);
        ggml_cgraph* graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, b);
        // Gives the tensors memory on this rank's own backend; x can be filled only after this.
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), vxg::g_device_states[rank].backend));
        ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
        plan.reset();
        plan.graph = graph;
        plan.boundary = {a};
        // In the F32 case a is node 0 and b node 1, so the ends are 1 and 2. EXPECT is used
        // because the fatal ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(vxg::tp_plan_segments(plan, {a}));
        // With another boundary type b has that type too, and its data would not match the
        // float-sized out, so no output is requested.
        if (boundary_type == GGML_TYPE_F32) {
            plan.output_tensor = b;
            plan.output_host = out.data();
            plan.output_bytes = out.size() * sizeof(float);
        }
    }
};

// Gives each test three loopback ranks. A test may run fewer plans than that.
class TensorParallelExecute : public vxg_test::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        testing::internal::CaptureStderr();
        ASSERT_EQ(VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 3), 1) << last();
        testing::internal::GetCapturedStderr();
    }

    static std::vector<float> input(int rank, size_t count) {
        std::vector<float> v(count);
        // Whole numbers from -5 to 5 that differ by rank: element 2 of rank 1 is (14 + 3) % 11 - 5
        // = 1. Sums of such small integers are exact in float, so results can be compared for
        // equality.
        for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>((i * 7 + rank * 3) % 11) - 5.0f;
        return v;
    }

    // b = 2 * sum_r (r + 1) * x_r, summed in rank order in float.
    static std::vector<float> expected(int n, size_t count) {
        // Element 0 with three ranks: inputs -5, -2 and 1 become -5, -4 and 3, which sum to -6 and
        // double to -12.
        std::vector<float> sum(count, 0.0f);
        for (int r = 0; r < n; ++r) {
            auto x = input(r, count);
            for (size_t i = 0; i < count; ++i) {
                const float part = x[i] * static_cast<float>(r + 1);
                sum[i] = r == 0 ? part : sum[i] + part;
            }
        }
        for (auto& v : sum) v *= 2.0f;
        return sum;
    }

    // Passes the plans in rank order, as steps[i] is rank i. The distributed entry point is used
    // only when a callback is given.
    static bool run(std::vector<std::unique_ptr<RankStep>>& steps, vxg::TpReduceCallback cb = nullptr,
                    void* user = nullptr) {
        std::vector<void*> plans;
        for (auto& s : steps) plans.push_back(&s->plan);
        const int n = static_cast<int>(plans.size());
        return (cb ? VXGgml_TensorParallelExecutePlansDistributed(plans.data(), n, cb, user)
                   : VXGgml_TensorParallelExecutePlans(plans.data(), n)) == 1;
    }
};

TEST_F(TensorParallelExecute, BoundarySumsReachEveryRank) {
    struct Case {
        size_t count;
        bool exact;
        const char* threshold;  // GGML_CUDA_AR_BF16_THRESHOLD, null = unset
    };
    // The plain sizes lie on both sides of 65536 floats; the exact cases vary the threshold as
    // well.
    const Case cases[] = {
        {8, false, nullptr},      {65535, false, nullptr}, {65536, false, nullptr}, {100, true, nullptr},
        {100, true, "17"},        {100, true, "16"},       {70001, true, "1048576"},
    };
    for (const Case& c : cases) {
        // The variable outlives an iteration, so each case either sets it or clears it.
        if (c.threshold)
            setenv("GGML_CUDA_AR_BF16_THRESHOLD", c.threshold, 1);
        else
            unsetenv("GGML_CUDA_AR_BF16_THRESHOLD");
        std::vector<std::unique_ptr<RankStep>> steps;
        for (int r = 0; r < 3; ++r) {
            steps.push_back(std::make_unique<RankStep>(r, input(r, c.count)));
            steps.back()->plan.exact = c.exact;
        }
        ASSERT_TRUE(run(steps)) << last();
        const auto want = expected(3, c.count);
        // Each rank computes b from its own copy of a, so equal outputs show that the sum reached
        // all of them.
        for (int r = 0; r < 3; ++r)
            ASSERT_EQ(steps[r]->out, want) << "rank " << r << ", " << c.count << " floats, exact " << c.exact
                                           << ", threshold " << (c.threshold ? c.threshold : "unset");
    }
    // Keeps the last threshold from leaking into later tests.
    unsetenv("GGML_CUDA_AR_BF16_THRESHOLD");
}

TEST_F(TensorParallelExecute, DistributedCallbackReplacesRankZerosSum) {
    struct Seen {
        int calls = 0;
        int count = 0;
        std::vector<float> first;
    } seen;
    // The lambda captures nothing, so it converts to a plain function pointer; its state travels
    // through user.
    auto cb = [](void* user, float* data, int count) {
        auto* s = static_cast<Seen*>(user);
        s->calls++;
        s->count = count;
        s->first.assign(data, data + count);
        for (int i = 0; i < count; ++i) data[i] += 1.0f;  // another process contributed ones
        return true;
    };
    // One rank: no reduction, but the callback still sees rank 0's tensor.
    VXGgml_SetActiveDevice(0);
    std::vector<std::unique_ptr<RankStep>> one;
    one.push_back(std::make_unique<RankStep>(0, input(0, 8)));
    ASSERT_TRUE(run(one, cb, &seen)) << last();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.count, 8);
    auto x = input(0, 8);
    for (size_t i = 0; i < 8; ++i) {
        // The callback gets a before the ones are added and the next segment doubles what it left
        // behind: x = -5 is seen as -5 and comes out as -8.
        EXPECT_EQ(seen.first[i], x[i]);
        EXPECT_EQ(one[0]->out[i], 2.0f * (x[i] + 1.0f));
    }
    // A callback that returns false makes the whole execution fail.
    auto refuse = [](void*, float*, int) { return false; };
    EXPECT_FALSE(run(one, refuse, nullptr));
    EXPECT_EQ(last(), "Distributed tensor-parallel AllReduce callback failed.");
}

TEST_F(TensorParallelExecute, RefusalsBeforeAnyCompute) {
    std::vector<std::unique_ptr<RankStep>> steps;
    for (int r = 0; r < 2; ++r) steps.push_back(std::make_unique<RankStep>(r, input(r, 8)));
    // Turns rank 1's ends from 1, 2 into 1, 1, 2. The extra null boundary keeps its own lists in
    // step, so the plans differ only from each other.
    steps[1]->plan.ends.insert(steps[1]->plan.ends.begin(), 1);
    steps[1]->plan.boundary.push_back(nullptr);
    // A value the step cannot produce by leaving out alone, so the check for 42 below proves rank
    // 0 did not run to its output.
    std::fill(steps[0]->out.begin(), steps[0]->out.end(), 42.0f);
    EXPECT_FALSE(run(steps));
    EXPECT_EQ(last(), "Tensor-parallel execution plans disagree on their segment structure.");
    EXPECT_EQ(steps[0]->out[0], 42.0f);

    EXPECT_EQ(VXGgml_TensorParallelExecutePlans(nullptr, 2), 0);
    EXPECT_EQ(last(), "Invalid tensor-parallel plan array.");
    void* with_null[] = {&steps[0]->plan, nullptr};
    EXPECT_EQ(VXGgml_TensorParallelExecutePlans(with_null, 2), 0);
    EXPECT_EQ(last(), "Null tensor-parallel plan for rank 1.");
}

TEST_F(TensorParallelExecute, NonFloatBoundaryIsRefusedByTheHostSum) {
    std::vector<std::unique_ptr<RankStep>> steps;
    for (int r = 0; r < 2; ++r) steps.push_back(std::make_unique<RankStep>(r, input(r, 8), GGML_TYPE_F16));
    EXPECT_FALSE(run(steps));
    EXPECT_EQ(last(), "Tensor-parallel segment reduction requires F32 partials.");
    // The exact reduction has its own type check with its own message, so the same steps are run
    // again in that mode.
    for (auto& s : steps) s->plan.exact = true;
    EXPECT_FALSE(run(steps));
    EXPECT_EQ(last(), "Exact tensor-parallel reduction requires equal contiguous F32 partials.");
}

}  // namespace
