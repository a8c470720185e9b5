// Allocation dependencies from a backend's graph optimisation: marker nodes, the output
// fallback, malformed requests, when the reorder runs at all, and that a reordered graph
// computes the same bits as the original.
#include "runtime/graph/graph_reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-impl.h"
#include "platform/metal_backend.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/core/runtime_state.h"
#include "testing/fake_backend.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using Params = ggml_backend_graph_optimize_params;

// A chain of n scale nodes over one input.
struct Chain {
    // Owns the memory of the graph and the tensors that the other two members point to.
    vxg::ContextHandle ctx;
    ggml_cgraph* graph;
    std::vector<ggml_tensor*> nodes;
};

Chain chain(int n, size_t graph_size = GGML_DEFAULT_GRAPH_SIZE, size_t ctx_bytes = 16u << 20) {
    Chain c{vxg_test::make_graph_context(ctx_bytes), nullptr, {}};
    ggml_tensor* x = ggml_new_tensor_1d(c.ctx.get(), GGML_TYPE_F32, 64);
    // Each node reads the one before it, so nodes[i] is the input scaled i + 1 times and the graph
    // order is fixed.
    for (int i = 0; i < n; ++i) c.nodes.push_back(x = ggml_scale(c.ctx.get(), x, 1.5f));
    c.graph = ggml_new_graph_custom(c.ctx.get(), graph_size, false);
    ggml_build_forward_expand(c.graph, x);
    return c;
}

// Extra tensors the hook asks to keep (views, so the chain to their source is visible).
std::vector<ggml_tensor*> keep_list(ggml_context* ctx, ggml_tensor* base, int n) {
    // View i covers the single float at byte offset 4 * i. The views are distinct tensors over one
    // source and are not nodes of the graph, which is allowed: only the node they must outlive has
    // to be in it.
    std::vector<ggml_tensor*> list;
    for (int i = 0; i < n; ++i) list.push_back(ggml_view_1d(ctx, base, 1, static_cast<size_t>(i) * sizeof(float)));
    return list;
}

// At ten tensors per marker, 23 split into 10, 10 and 3.
TEST(GraphReorderTest, TwentyThreeDependenciesBecomeThreeMarkersAfterTheirNode) {
    vxg_test::FakeCpuBackend fake;
    Chain c = chain(4);
    std::vector<ggml_tensor*> keep = keep_list(c.ctx.get(), c.nodes[0], 23);
    ggml_tensor* until = c.nodes[1];
    fake.set_optimize_hook([&](ggml_cgraph*, Params* p) {
        for (ggml_tensor* t : keep) p->add_alloc_dep(p->user_data, t, until);
        p->add_alloc_dep(p->user_data, keep[0], until);  // repeated pairs count once
    });
    vxg_optimize_graph_with_alloc_dependencies(fake.get(), c.ctx.get(), c.graph);

    // Four scale nodes plus three markers.
    ASSERT_EQ(ggml_graph_n_nodes(c.graph), 7);
    EXPECT_EQ(ggml_graph_node(c.graph, 1), until);
    const int expected_sources[] = {10, 10, 3};
    for (int m = 0; m < 3; ++m) {
        ggml_tensor* marker = ggml_graph_node(c.graph, 2 + m);
        EXPECT_STREQ(marker->name, vxg::kAllocDependencyMarker);
        // A marker is a view of the first tensor in its group. ggml resolves a view of a view to
        // the underlying source, so both point to the same tensor.
        EXPECT_EQ(marker->view_src, keep[m * 10]->view_src);
        int n = 0;
        // Empty source slots are skipped, and n moves on only for filled ones, so the marker's
        // sources must follow the order of the requests.
        for (ggml_tensor* s : marker->src)
            if (s) EXPECT_EQ(s, keep[m * 10 + n++]);
        EXPECT_EQ(n, expected_sources[m]);
    }
    // The node stays at position 1, its markers take 2 to 4, and the rest of the chain moves on to
    // 5.
    EXPECT_EQ(ggml_graph_node(c.graph, 5), c.nodes[2]);
}

TEST(GraphReorderTest, WithoutRoomTheKeptTensorsBecomeOutputs) {
    struct Room {
        const char* what;
        size_t graph_size;
        size_t extra_ctx_tensors;
    };
    // Twelve tensors need two markers. The first case has context to spare but a graph of size 3
    // that its three nodes fill; the second has free graph slots but no context memory.
    const Room cases[] = {{"full graph", 3, 64}, {"full context", GGML_DEFAULT_GRAPH_SIZE, 0}};
    for (const Room& r : cases) {
        SCOPED_TRACE(r.what);
        vxg_test::FakeCpuBackend fake;
        // Context sized for the chain, its graph and the kept views only.
        const size_t graph_bytes = ggml_graph_overhead_custom(r.graph_size, false);
        // The 4 stands for the input and three scale nodes, the 12 for the kept views.
        const size_t ctx_bytes = graph_bytes + (4 + 12 + r.extra_ctx_tensors) * ggml_tensor_overhead();
        Chain c = chain(3, r.graph_size, ctx_bytes);
        std::vector<ggml_tensor*> keep = keep_list(c.ctx.get(), c.nodes[0], 12);
        fake.set_optimize_hook([&](ggml_cgraph*, Params* p) {
            for (ggml_tensor* t : keep) p->add_alloc_dep(p->user_data, t, c.nodes[2]);
        });
        if (r.extra_ctx_tensors == 0) {
            // Stops when less than one tensor fits, which is when the room check counts zero
            // possible markers.
            while (ggml_get_mem_size(c.ctx.get()) - ggml_used_mem(c.ctx.get()) >= ggml_tensor_overhead())
                ggml_new_tensor_1d(c.ctx.get(), GGML_TYPE_F32, 1);  // fill what is left
        }
        vxg_optimize_graph_with_alloc_dependencies(fake.get(), c.ctx.get(), c.graph);
        EXPECT_EQ(ggml_graph_n_nodes(c.graph), 3);
        for (ggml_tensor* t : keep) EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_OUTPUT);
        EXPECT_TRUE(c.nodes[0]->flags & GGML_TENSOR_FLAG_OUTPUT);  // their view source
    }
}

// The callback only notes a null tensor and the error is thrown after the hook returns, so both
// cases surface from the outer call. The node count shows that no marker was added.
TEST(GraphReorderTest, MalformedRequestsThrowAndLeaveTheGraph) {
    struct Bad {
        const char* message;
        bool null_tensor;
    };
    const Bad cases[] = {{"Backend optimizer requested a null allocation dependency", true},
                         {"Backend optimizer requested a dependency on a node outside the graph", false}};
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.message);
        vxg_test::FakeCpuBackend fake;
        Chain c = chain(3);
        // Lives in the same context but is never built into the graph, which makes it invalid as
        // the node to wait for.
        ggml_tensor* stranger = ggml_new_tensor_1d(c.ctx.get(), GGML_TYPE_F32, 4);
        fake.set_optimize_hook([&](ggml_cgraph*, Params* p) {
            if (b.null_tensor)
                p->add_alloc_dep(p->user_data, nullptr, c.nodes[1]);
            else
                p->add_alloc_dep(p->user_data, c.nodes[0], stranger);
        });
        try {
            vxg_optimize_graph_with_alloc_dependencies(fake.get(), c.ctx.get(), c.graph);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
        EXPECT_EQ(ggml_graph_n_nodes(c.graph), 3);
    }
}

// Installs a backend as the active rank's for a scope.
class RankBackendScope {
public:
    // Saves the previous pointer and takes no ownership of b; the destructor puts the old one
    // back, so later tests see their own backend. The fake backend must outlive the scope.
    explicit RankBackendScope(ggml_backend_t b) : saved_(vxg::active_state().backend) { vxg::active_state().backend = b; }
    ~RankBackendScope() { vxg::active_state().backend = saved_; }

private:
    ggml_backend_t saved_;
};

// The hook counts its calls. On a backend type other than Metal the count stays 0 throughout; on
// Metal only the two unsuppressed calls with a graph add to it.
TEST(GraphReorderTest, RunsOnlyOnTheMetalTypeAndNotWhileSuppressed) {
    vxg_test::ensure_test_backend();  // fixes the process backend type
    const bool metal = vxg_test::backend_type() == vxg::kBackendMetal;
    vxg_test::FakeCpuBackend fake;
    int calls = 0;
    fake.set_optimize_hook([&](ggml_cgraph*, Params*) { ++calls; });
    RankBackendScope scope(fake.get());
    Chain c = chain(2);

    vxg::optimize_graph_for_metal(c.ctx.get(), c.graph);
    EXPECT_EQ(calls, metal ? 1 : 0);
    {
        // Two nested guards raise the depth to 2. Both are gone after the block, so the later call
        // also shows that the depth came back to 0.
        vxg::SuppressGraphReorder outer(true);
        vxg::SuppressGraphReorder inner(true);
        vxg::optimize_graph_for_metal(c.ctx.get(), c.graph);
    }
    EXPECT_EQ(calls, metal ? 1 : 0);
    {
        // A guard built with false leaves the depth alone, so this call does reach the hook on
        // Metal.
        vxg::SuppressGraphReorder not_suppressing(false);
        vxg::optimize_graph_for_metal(c.ctx.get(), c.graph);
    }
    EXPECT_EQ(calls, metal ? 2 : 0);
    vxg::optimize_graph_for_metal(c.ctx.get(), nullptr);
    EXPECT_EQ(calls, metal ? 2 : 0);
}

// Two independent branches joined at the end: a = x*y, b = x+y, out = a - b (+ extra).
struct Branches {
    // Owns the graph and the output tensor that the other members point to.
    vxg::ContextHandle ctx;
    ggml_cgraph* graph;
    ggml_tensor* out;
};

Branches branches() {
    Branches b{vxg_test::make_graph_context(), nullptr, nullptr};
    ggml_context* ctx = b.ctx.get();
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2048);
    ggml_tensor* y = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2048);
    // For x = 2 and y = 3: a = (2 * 3)^2 = 36, c = 0.5 * (2 + 3) = 2.5, and the output is 36 + 72
    // - 2.5 = 105.5.
    ggml_tensor* a = ggml_sqr(ctx, ggml_mul(ctx, x, y));
    ggml_tensor* c = ggml_scale(ctx, ggml_add(ctx, x, y), 0.5f);
    b.out = ggml_sub(ctx, ggml_add(ctx, a, ggml_scale(ctx, a, 2.0f)), c);
    ggml_set_output(b.out);
    b.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(b.graph, b.out);
    return b;
}

// Computes the reference: the graph in its built order, with separate memory for each tensor, so
// neither reordering nor memory reuse can affect it.
std::vector<uint8_t> run_plain(uint32_t seed) {
    Branches b = branches();
    vxg::BufferHandle buf(ggml_backend_alloc_ctx_tensors(b.ctx.get(), vxg::active_backend()));
    vxg_test::fill_inputs(b.ctx.get(), seed);
    // An ASSERT macro cannot be used here, since it returns without a value and this function
    // returns one.
    EXPECT_EQ(vxg::graph_compute_checked(vxg::active_backend(), b.graph), GGML_STATUS_SUCCESS);
    return vxg_test::download_bytes(b.out);
}

class GraphReorderComputeTest : public vxg_test::BackendTest {};

TEST_F(GraphReorderComputeTest, KeptTensorOutlivesItsReadersAndResultsMatch) {
    // The hook interleaves the branches and keeps the first product alive to the end,
    // as a backend does for a tensor a fused kernel reads late.
    vxg_test::FakeCpuBackend fake;
    ggml_tensor* kept = nullptr;
    fake.set_optimize_hook([&](ggml_cgraph* g, Params* p) {
        // Built order: mul sqr scale add | add scale | sub. The second branch goes first.
        std::rotate(g->nodes, g->nodes + 4, g->nodes + 6);
        // After the rotation the order is add scale | mul sqr scale add | sub, so index 2 is the
        // product x * y.
        kept = g->nodes[2];
        // The last node is the subtraction, so the marker goes to the very end. Without it the
        // product could be released once sqr, its only reader, has run.
        p->add_alloc_dep(p->user_data, kept, g->nodes[g->n_nodes - 1]);
    });
    Branches b = branches();
    vxg_optimize_graph_with_alloc_dependencies(fake.get(), b.ctx.get(), b.graph);
    ASSERT_EQ(kept->op, GGML_OP_MUL);
    ASSERT_STREQ(ggml_graph_node(b.graph, ggml_graph_n_nodes(b.graph) - 1)->name, vxg::kAllocDependencyMarker);

    // Starts without an allocator left over from an earlier graph, so the placement checked below
    // is planned for this one.
    vxg::free_reuse_gallocr();
    ASSERT_TRUE(vxg::alloc_graph_reuse_gallocr(b.graph));
    const char* k0 = static_cast<const char*>(kept->data);
    // Node 0 is left out: its only reader, node 1, runs before the kept tensor is computed, which
    // may therefore take over its memory. The last node is the marker, a view of the kept tensor
    // itself.
    for (int i = 1; i < ggml_graph_n_nodes(b.graph) - 1; ++i) {
        ggml_tensor* t = ggml_graph_node(b.graph, i);
        if (t == kept || t->view_src) continue;
        const char* t0 = static_cast<const char*>(t->data);
        // Two half-open byte ranges overlap exactly when each starts before the other ends.
        EXPECT_FALSE(t0 < k0 + ggml_nbytes(kept) && k0 < t0 + ggml_nbytes(t)) << "node " << i << " reuses kept memory";
    }
    // The inputs have memory only after the allocation, so they are filled here, with the same
    // seed as the reference run.
    vxg_test::fill_inputs(b.ctx.get(), 9);
    ASSERT_EQ(vxg::graph_compute_checked(vxg::active_backend(), b.graph), GGML_STATUS_SUCCESS);
    EXPECT_EQ(vxg_test::download_bytes(b.out), run_plain(9));
    // Released only after the output has been downloaded, as its memory belongs to this allocator.
    vxg::free_reuse_gallocr();
}

TEST_F(GraphReorderComputeTest, BackendReorderComputesTheSameBitsAsTheOriginalOrder) {
    ggml_backend_t backend = vxg::active_backend();
    if (!vxg::platform::backend_is_metal(backend)) GTEST_SKIP() << "the CPU backend does not reorder";
    Branches b = branches();
    // Comes before the allocation, because the new order and the markers decide when memory may be
    // reused.
    vxg::optimize_graph_for_metal(b.ctx.get(), b.graph);
    vxg::free_reuse_gallocr();
    ASSERT_TRUE(vxg::alloc_graph_reuse_gallocr(b.graph));
    vxg_test::fill_inputs(b.ctx.get(), 4);
    ASSERT_EQ(vxg::graph_compute_checked(backend, b.graph), GGML_STATUS_SUCCESS);
    // Compares raw bytes without a tolerance: a new order of independent nodes must not change a
    // single bit.
    EXPECT_EQ(vxg_test::download_bytes(b.out), run_plain(4));
    vxg::free_reuse_gallocr();
}

}  // namespace
