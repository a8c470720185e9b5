// The Metal stand-in's graph reorder: results unchanged, order topological, every
// allocation dependency meaningful, and the dependencies really needed.
#include "platform/metal_backend.h"
#include "platform/metal_standin_test_util.h"

#include "ggml-backend-impl.h"
#include "ggml-impl.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#if defined(__linux__)

namespace {

using namespace vxg_standin_test;

using DepMap = std::map<ggml_tensor*, std::vector<ggml_tensor*>>;  // until -> kept tensors

// Calls the backend's optimize hook directly, which reorders gf in place, and returns the reported
// dependencies grouped by the node they last until.
DepMap run_optimize(ggml_backend_t backend, ggml_cgraph* gf) {
    DepMap deps;
    ggml_backend_graph_optimize_params params = {
        [](void* user, ggml_tensor* tensor, ggml_tensor* until) {
            auto& d = *static_cast<DepMap*>(user);
            auto& keep = d[until];
            // The reorder reports every source of every group member but the last, so an input
            // shared by two members arrives twice; it is kept once.
            if (std::find(keep.begin(), keep.end(), tensor) == keep.end()) keep.push_back(tensor);
        },
        &deps,
    };
    EXPECT_NE(backend->iface.graph_optimize, nullptr);
    backend->iface.graph_optimize(backend, gf, &params);
    return deps;
}

// The library's way of honouring the dependencies: after each `until` node, a view
// node whose sources are the kept tensors (up to GGML_MAX_SRC per marker).
void insert_markers(ggml_context* ctx, ggml_cgraph* gf, const DepMap& deps) {
    // The node list is copied first because re-adding starts again at slot 0 and would overwrite
    // entries not yet visited once a marker has been inserted.
    std::vector<ggml_tensor*> nodes(gf->nodes, gf->nodes + gf->n_nodes);
    gf->n_nodes = 0;
    for (ggml_tensor* n : nodes) {
        ggml_graph_add_node(gf, n);
        auto it = deps.find(n);
        if (it == deps.end()) continue;
        const auto& keep = it->second;
        // Each round fills one marker. If GGML_MAX_SRC is 10, 12 kept tensors give two markers,
        // the second with 2 sources and the rest null.
        for (size_t g = 0; g < keep.size(); g += GGML_MAX_SRC) {
            // A view needs no memory of its own, yet the allocator counts its sources as read
            // here, so it cannot release them before `until` has been given its memory.
            ggml_tensor* marker = ggml_view_tensor(ctx, keep[g]);
            for (size_t s = 0; s < GGML_MAX_SRC; ++s) {
                marker->src[s] = g + s < keep.size() ? keep[g + s] : nullptr;
            }
            ggml_set_name(marker, "alloc_dependency");
            ggml_graph_add_node(gf, marker);
        }
    }
}

// Returns -1 for a tensor that is not a node, such as a graph input. The order check below depends
// on that value being smaller than any index.
int node_index(ggml_cgraph* gf, const ggml_tensor* t) {
    for (int i = 0; i < gf->n_nodes; ++i)
        if (gf->nodes[i] == t) return i;
    return -1;
}

// A random DAG over same-shaped F32 tensors, deterministic for a seed, so the same
// graph can be built once per backend.
struct RandomDag {
    CtxPtr in_ctx = header_ctx();
    CtxPtr g_ctx = header_ctx(1024);
    BufferPtr in_buf;
    GallocrPtr galloc;
    std::vector<ggml_tensor*> inputs, sinks;
    ggml_cgraph* gf = nullptr;

    RandomDag(ggml_backend_t backend, uint32_t seed, int n_ops) {
        // The generator's draws decide the operations and their operands, so two instances with
        // equal seed and n_ops have matching graphs and their sinks can be compared by index.
        std::mt19937 rng(seed);
        for (int i = 0; i < 4; ++i) inputs.push_back(ggml_new_tensor_2d(in_ctx.get(), GGML_TYPE_F32, 16, 8));
        in_buf.reset(ggml_backend_alloc_ctx_tensors(in_ctx.get(), backend));
        for (size_t i = 0; i < inputs.size(); ++i) {
            ggml_backend_tensor_set(inputs[i], random_floats(128, seed * 10 + i).data(), 0, 128 * sizeof(float));
        }

        ggml_context* ctx = g_ctx.get();
        std::vector<ggml_tensor*> pool(inputs.begin(), inputs.end());
        std::set<ggml_tensor*> used;
        auto pick = [&] {
            // Favour recent tensors so chains form next to independent branches.
            const size_t n = pool.size();
            // Reaches back at most 12 tensors, clamped to the pool. With only the 4 inputs
            // present, 9 of the 12 possible draws clamp to 4 and give the first input.
            const size_t back = std::min<size_t>(n, 1 + rng() % 12);
            ggml_tensor* t = pool[n - back];
            used.insert(t);
            return t;
        };
        for (int i = 0; i < n_ops; ++i) {
            ggml_tensor* r = nullptr;
            switch (rng() % 9) {
                case 0: r = ggml_add(ctx, pick(), pick()); break;
                case 1: r = ggml_mul(ctx, pick(), pick()); break;
                case 2: r = ggml_sub(ctx, pick(), pick()); break;
                case 3: r = ggml_tanh(ctx, pick()); break;
                case 4: r = ggml_scale(ctx, pick(), 0.5f); break;
                case 5: r = ggml_soft_max(ctx, pick()); break;
                // [16,8] is reshaped to [8,16] and transposed back to [16,8]; cont then makes it
                // contiguous, so later operations can take it like any other pool tensor.
                case 6: r = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, pick(), 8, 16))); break;
                case 7: {
                    ggml_tensor* a = pick();  // [16,8] x [16,8] -> [8,8], padded back to [16,8]
                    r = ggml_concat(ctx, ggml_mul_mat(ctx, a, pick()), ggml_mul_mat(ctx, a, a), 0);
                    break;
                }
                case 8: {
                    // In place into an intermediate: later readers must keep seeing the write.
                    ggml_tensor* a = pick();
                    // An input must keep the values set above, so the write goes into a negated
                    // copy instead.
                    if (std::find(inputs.begin(), inputs.end(), a) != inputs.end()) a = ggml_neg(ctx, a);
                    // The result has a view_src without being a plain view, which makes it a
                    // barrier in the reorder: readers of this memory stay on their side of the
                    // write.
                    r = ggml_add_inplace(ctx, a, pick());
                    break;
                }
            }
            pool.push_back(r);
        }
        // An operation adds at most three nodes, so 60 operations need no more than 180 slots; the
        // remainder leaves room for the markers, which are added to this same graph.
        gf = ggml_new_graph_custom(ctx, 1024, false);
        for (ggml_tensor* t : pool) {
            // Tensors nobody picked are the ends of the DAG. Expanding from them reaches the whole
            // pool, and the output flag keeps the allocator from reusing their memory before the
            // results are read.
            if (used.count(t) == 0 && std::find(inputs.begin(), inputs.end(), t) == inputs.end()) {
                ggml_set_output(t);
                sinks.push_back(t);
                ggml_build_forward_expand(gf, t);
            }
        }
        galloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    }

    // Separate from the constructor because the reorder and the markers must come between building
    // the graph and allocating it.
    bool alloc() { return ggml_gallocr_alloc_graph(galloc.get(), gf); }
};

class MetalStandinReorder : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MetalStandinReorder, RandomDagKeepsResults) {
    const uint32_t seed = GetParam();
    BackendPtr standin(vxg::platform::metal_backend_init());
    BackendPtr cpu(ggml_backend_cpu_init());
    ASSERT_TRUE(standin && cpu);

    // The reference runs on the CPU backend without the optimize call, so its nodes keep the order
    // in which they were built.
    RandomDag ref(cpu.get(), seed, 60);
    ASSERT_TRUE(ref.alloc());
    ASSERT_EQ(ggml_backend_graph_compute(cpu.get(), ref.gf), GGML_STATUS_SUCCESS);

    RandomDag dag(standin.get(), seed, 60);
    std::vector<ggml_tensor*> original(dag.gf->nodes, dag.gf->nodes + dag.gf->n_nodes);
    const DepMap deps = run_optimize(standin.get(), dag.gf);
    // Without a group of at least two nodes the checks on dependencies below would pass without
    // testing anything.
    EXPECT_FALSE(deps.empty()) << "no concurrent group formed in a 60-node random graph";

    // Same nodes, topological order.
    std::vector<ggml_tensor*> reordered(dag.gf->nodes, dag.gf->nodes + dag.gf->n_nodes);
    // Comparing as multisets ignores the order but catches a node that was lost or duplicated.
    ASSERT_EQ(std::multiset<ggml_tensor*>(original.begin(), original.end()),
              std::multiset<ggml_tensor*>(reordered.begin(), reordered.end()));
    for (int i = 0; i < dag.gf->n_nodes; ++i) {
        for (ggml_tensor* s : dag.gf->nodes[i]->src) {
            // Inputs are not nodes, so their index is -1 and they pass for every consumer.
            if (s != nullptr) EXPECT_LT(node_index(dag.gf, s), i) << "source after its consumer";
        }
    }

    // Each dependency keeps a tensor that some node at or before `until` reads.
    for (const auto& [until, keep] : deps) {
        const int u = node_index(dag.gf, until);
        ASSERT_GE(u, 0) << "dependency on a node outside the graph";
        for (ggml_tensor* t : keep) {
            ASSERT_NE(t, nullptr);
            bool read = false;
            // A kept tensor is a source of a group member placed before `until`, so the search
            // must find a reader by index u.
            for (int i = 0; i <= u && !read; ++i)
                for (ggml_tensor* s : dag.gf->nodes[i]->src) read = read || s == t;
            EXPECT_TRUE(read) << ggml_get_name(t) << " kept until node " << u << " but not read by then";
        }
    }

    // Markers go in only after the order checks, since they shift the node indices, and before the
    // allocation, which is what they steer.
    insert_markers(dag.g_ctx.get(), dag.gf, deps);
    ASSERT_TRUE(dag.alloc());
    ASSERT_EQ(ggml_backend_graph_compute(standin.get(), dag.gf), GGML_STATUS_SUCCESS);
    ASSERT_EQ(dag.sinks.size(), ref.sinks.size());
    for (size_t i = 0; i < dag.sinks.size(); ++i) {
        // Bits are compared without a tolerance: reordering independent nodes must not change any
        // operation's operands, so there is no rounding difference to allow for.
        EXPECT_TRUE(same_bits(read_floats(dag.sinks[i]), read_floats(ref.sinks[i]))) << "sink " << i;
    }
    // Compute leaves the caller's node order as it was.
    std::vector<ggml_tensor*> after;
    // apply_concurrent_order reverses independent groups inside the graph and returns the earlier
    // order, so this catches a compute that does not put that order back. The markers were
    // inserted by the test and are left out.
    for (int i = 0; i < dag.gf->n_nodes; ++i)
        if (std::string(ggml_get_name(dag.gf->nodes[i])) != "alloc_dependency") after.push_back(dag.gf->nodes[i]);
    EXPECT_EQ(after, reordered);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MetalStandinReorder, ::testing::Values(1u, 2u, 3u, 7u, 42u, 1234u));

// t1 = a^2, t2 = b^2, u = cont(t1), v = cont(t2), w = u - v. The reorder makes {u, v} a
// concurrent group, so t1 must outlive v: once dropped, the allocator may give v the
// memory of t1 and the result breaks. With the reported dependency it is exact.
struct HazardGraph {
    CtxPtr in_ctx = header_ctx();
    CtxPtr g_ctx = header_ctx();
    BufferPtr in_buf;
    GallocrPtr galloc;
    ggml_tensor *a, *b, *t1, *t2, *u, *v, *w;
    ggml_cgraph* gf;

    explicit HazardGraph(ggml_backend_t backend) {
        a = ggml_new_tensor_1d(in_ctx.get(), GGML_TYPE_F32, 64);
        b = ggml_new_tensor_1d(in_ctx.get(), GGML_TYPE_F32, 64);
        in_buf.reset(ggml_backend_alloc_ctx_tensors(in_ctx.get(), backend));
        // The ranges keep the squares apart: a * a is at most 4 and b * b at least 9, so w lies
        // between -15 and -5 and a mix-up of the two cannot pass for rounding.
        ggml_backend_tensor_set(a, random_floats(64, 21, 1.0f, 2.0f).data(), 0, ggml_nbytes(a));
        ggml_backend_tensor_set(b, random_floats(64, 22, 3.0f, 4.0f).data(), 0, ggml_nbytes(b));
        ggml_context* ctx = g_ctx.get();
        t1 = ggml_sqr(ctx, a);
        t2 = ggml_sqr(ctx, b);
        u = ggml_cont(ctx, t1);
        v = ggml_cont(ctx, t2);
        w = ggml_sub(ctx, u, v);
        ggml_set_output(w);
        gf = ggml_new_graph(ctx);
        // Expanding from w gives t1, u, t2, v, w. Their levels are 0, 1, 0, 1, 2, so the reorder
        // yields t1, t2, u, v, w with the groups {t1, t2}, {u, v} and {w}.
        ggml_build_forward_expand(gf, w);
        galloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    }

    // Computed in double from the input tensors, which have a buffer of their own and so still
    // hold their values after the graph has run. For a = 1.5 and b = 3 the result is 2.25 - 9 =
    // -6.75.
    std::vector<double> expected() const {
        const std::vector<float> av = read_floats(a), bv = read_floats(b);
        std::vector<double> e(64);
        for (int i = 0; i < 64; ++i) e[i] = double(av[i]) * av[i] - double(bv[i]) * bv[i];
        return e;
    }
};

// Largest absolute difference over the elements of got; want must be at least as long.
double max_error(const std::vector<float>& got, const std::vector<double>& want) {
    double m = 0;
    for (size_t i = 0; i < got.size(); ++i) m = std::max(m, std::abs(got[i] - want[i]));
    return m;
}

TEST(MetalStandinReorderHazard, ReportedDependencyKeepsResultExact) {
    BackendPtr standin(vxg::platform::metal_backend_init());
    ASSERT_TRUE(standin);
    HazardGraph g(standin.get());
    const DepMap deps = run_optimize(standin.get(), g.gf);
    // v is the last member of {u, v}, so the inputs of u, here t1, are reported as kept until v.
    auto it = deps.find(g.v);
    ASSERT_NE(it, deps.end());
    EXPECT_NE(std::find(it->second.begin(), it->second.end(), g.t1), it->second.end());
    insert_markers(g.g_ctx.get(), g.gf, deps);
    ASSERT_TRUE(ggml_gallocr_alloc_graph(g.galloc.get(), g.gf));
    ASSERT_EQ(ggml_backend_graph_compute(standin.get(), g.gf), GGML_STATUS_SUCCESS);
    EXPECT_LT(max_error(read_floats(g.w), g.expected()), 1e-5);  // float squares of values below 4: 16 * 6e-8
}

TEST(MetalStandinReorderHazard, DroppedDependencyIsObservable) {
    BackendPtr standin(vxg::platform::metal_backend_init());
    ASSERT_TRUE(standin);
    HazardGraph g(standin.get());
    run_optimize(standin.get(), g.gf);  // dependencies ignored on purpose
    ASSERT_TRUE(ggml_gallocr_alloc_graph(g.galloc.get(), g.gf));
    // Whether v lands on t1 is the allocator's choice. Without that overlap the result is right
    // even with the dependency ignored, so the test skips instead of failing.
    if (g.v->data != g.t1->data) {
        GTEST_SKIP() << "the allocator did not reuse t1 for v; nothing to observe";
    }
    ASSERT_EQ(ggml_backend_graph_compute(standin.get(), g.gf), GGML_STATUS_SUCCESS);
    // The group runs in reverse, so v writes b * b over t1 before u copies it. Then u equals v, w
    // is 0, and the error is at least 5, well above the limit.
    EXPECT_GT(max_error(read_floats(g.w), g.expected()), 1.0);
}

// Without the optimize call no dependency is reported, and the allocator may reuse t1 as soon as u
// has read it. The result is right only if compute then keeps the graph's own order.
TEST(MetalStandinReorderHazard, UnoptimizedGraphRunsInOrder) {
    BackendPtr standin(vxg::platform::metal_backend_init());
    ASSERT_TRUE(standin);
    HazardGraph g(standin.get());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(g.galloc.get(), g.gf));
    ASSERT_EQ(ggml_backend_graph_compute(standin.get(), g.gf), GGML_STATUS_SUCCESS);
    EXPECT_LT(max_error(read_floats(g.w), g.expected()), 1e-5);  // as above: one rounding of a square below 16
}

}  // namespace

#endif  // __linux__
