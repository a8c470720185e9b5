// The per-rank reusable graph allocators: reuse across calls, backend changes, that a
// failed allocation leaves the slot empty for a fresh allocator, and that a graph of the
// same counts over other uses gets a plan of its own.
#include "runtime/graph/reuse_gallocr.h"

#include <gtest/gtest.h>

#include <vector>

#include "ggml-impl.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/handles.h"
#include "testing/fake_backend.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

class ReuseGallocrTest : public vxg_test::BackendTest {
protected:
    void SetUp() override {
        vxg_test::BackendTest::SetUp();
        vxg::free_reuse_gallocr();
    }
    void TearDown() override { vxg::free_reuse_gallocr(); }
    vxg::ReuseGallocrSlot& slot(vxg::ReuseGallocrSlot* slots) { return slots[vxg::g_active_rank]; }
};

TEST_F(ReuseGallocrTest, EachArrayKeepsItsAllocatorAcrossCalls) {
    for (vxg::ReuseGallocrSlot* slots : {vxg::g_reuse_gallocr_slots, vxg::g_moe_stream_gallocr_slots}) {
        auto alloc = slots == vxg::g_reuse_gallocr_slots ? vxg::alloc_graph_reuse_gallocr : vxg::alloc_graph_moe_stream_gallocr;
        vxg_test::TestGraph first = vxg_test::elementwise_graph(256);
        ASSERT_TRUE(alloc(first.graph));
        ggml_gallocr_t made = slot(slots).gallocr;
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(slot(slots).backend, vxg::active_backend());
        vxg_test::TestGraph second = vxg_test::elementwise_graph(4096);  // larger: the same allocator grows
        ASSERT_TRUE(alloc(second.graph));
        EXPECT_EQ(slot(slots).gallocr, made);
        const auto x = vxg_test::seeded_values(4096, 2);
        vxg_test::upload_values(second.x, x);
        ASSERT_EQ(vxg::graph_compute_checked(vxg::active_backend(), second.graph), GGML_STATUS_SUCCESS);
        const auto y = vxg_test::download_values(second.out);
        for (size_t i = 0; i < x.size(); i += 97) EXPECT_FLOAT_EQ(y[i], (2.0f * x[i] + x[i]) * (2.0f * x[i] + x[i]));
    }
    vxg::free_reuse_gallocr();
    EXPECT_EQ(slot(vxg::g_reuse_gallocr_slots).gallocr, nullptr);
    EXPECT_EQ(slot(vxg::g_moe_stream_gallocr_slots).backend, nullptr);
}

TEST_F(ReuseGallocrTest, RefusesWithoutGraphSlotsOrBackend) {
    vxg_test::TestGraph g = vxg_test::elementwise_graph(16);
    EXPECT_FALSE(vxg::alloc_graph_reuse_gallocr(nullptr));
    EXPECT_FALSE(vxg::alloc_graph_in_gallocr_slot(g.graph, nullptr, "x"));
    vxg::ActiveRankScope other(9);
    EXPECT_FALSE(vxg::alloc_graph_reuse_gallocr(g.graph));
}

TEST_F(ReuseGallocrTest, AllocatorOfAnotherBackendIsLeftToItsOwner) {
    ggml_gallocr_t old = ggml_gallocr_new(ggml_backend_get_default_buffer_type(vxg::active_backend()));
    int other_backend = 0;
    slot(vxg::g_reuse_gallocr_slots).gallocr = old;
    slot(vxg::g_reuse_gallocr_slots).backend = reinterpret_cast<ggml_backend_t>(&other_backend);
    vxg_test::TestGraph g = vxg_test::elementwise_graph(64);
    ASSERT_TRUE(vxg::alloc_graph_reuse_gallocr(g.graph));
    EXPECT_NE(slot(vxg::g_reuse_gallocr_slots).gallocr, old);
    ggml_gallocr_free(old);  // still valid: the slot did not free it
}

// Up to four F32 roundings of results below 32, each within 2^-24 of the value: below
// 1e-6 of max(1, |value|), which is how max_rel_diff scales.
constexpr double kRoundingTol = 1e-6;

// Two graphs of three leaves and three nodes whose nodes read, source by source, tensors
// the allocator places where the other graph's do, so ggml's check of the nodes passes.
// The second lists its leaves in another order: its third leaf needs a place where the
// first graph's third leaf had memory of its own.
TEST_F(ReuseGallocrTest, AGraphOfTheSameCountsWithItsLeavesInAnotherOrderIsPlannedAfresh) {
    const int64_t n = 64;
    vxg::ContextHandle held = vxg_test::make_graph_context();
    ggml_tensor* d = ggml_new_tensor_1d(held.get(), GGML_TYPE_F32, n);
    vxg::BufferHandle memory(ggml_backend_alloc_ctx_tensors(held.get(), vxg::active_backend()));
    ASSERT_TRUE(memory);
    const auto dv = vxg_test::seeded_values(size_t(n), 3);
    vxg_test::upload_values(d, dv);

    vxg::ContextHandle first = vxg_test::make_graph_context();
    ggml_tensor* x1 = ggml_new_tensor_1d(first.get(), GGML_TYPE_F32, n);
    ggml_tensor* f1 = ggml_new_tensor_1d(first.get(), GGML_TYPE_F32, n);
    ggml_cgraph* g1 = ggml_new_graph(first.get());
    ggml_build_forward_expand(g1, ggml_add(first.get(), ggml_mul(first.get(), ggml_mul(first.get(), x1, f1), d), f1));
    ASSERT_EQ(g1->leafs[2], d);
    ASSERT_TRUE(vxg::alloc_graph_reuse_gallocr(g1));

    vxg::ContextHandle second = vxg_test::make_graph_context();
    ggml_tensor* x2 = ggml_new_tensor_1d(second.get(), GGML_TYPE_F32, n);
    ggml_tensor* f2 = ggml_new_tensor_1d(second.get(), GGML_TYPE_F32, n);
    ggml_tensor* out = ggml_add(second.get(), ggml_mul(second.get(), ggml_mul(second.get(), x2, d), d), f2);
    ggml_cgraph* g2 = ggml_new_graph(second.get());
    ggml_build_forward_expand(g2, out);
    ASSERT_EQ(g2->leafs[2], f2);
    ASSERT_EQ(ggml_graph_n_nodes(g2), ggml_graph_n_nodes(g1));
    ASSERT_TRUE(vxg::alloc_graph_reuse_gallocr(g2));
    ASSERT_NE(f2->data, nullptr);

    // The output may take the place of an input: poisoned first.
    std::vector<float> unwritten(static_cast<size_t>(n));
    vxg_test::poison(unwritten);
    vxg_test::upload_values(out, unwritten);
    const auto xv = vxg_test::seeded_values(size_t(n), 1), fv = vxg_test::seeded_values(size_t(n), 2);
    vxg_test::upload_values(x2, xv);
    vxg_test::upload_values(f2, fv);
    ASSERT_EQ(vxg::graph_compute_checked(vxg::active_backend(), g2), GGML_STATUS_SUCCESS);
    std::vector<double> want(static_cast<size_t>(n));
    for (size_t i = 0; i < want.size(); ++i) want[i] = double(xv[i]) * dv[i] * dv[i] + fv[i];
    EXPECT_LT(vxg_test::max_rel_diff(vxg_test::download_values(out), want), kRoundingTol);
}

// Four nodes over one leaf; the first graph's last node reads its third twice, the
// second's its third and its first. The first's plan computes the second and third nodes
// where the first one was, since nothing reads it again; the second graph still needs it.
TEST_F(ReuseGallocrTest, AGraphOfTheSameCountsWhoseFirstNodeLivesLongerIsPlannedAfresh) {
    const int64_t n = 64;
    auto chain = [&](vxg::ContextHandle& ctx, bool reads_first, ggml_tensor** x) {
        ctx = vxg_test::make_graph_context();
        ggml_context* c = ctx.get();
        *x = ggml_new_tensor_1d(c, GGML_TYPE_F32, n);
        ggml_tensor* a = ggml_scale(c, *x, 2.0f);
        ggml_tensor* b = ggml_scale(c, ggml_scale(c, a, 3.0f), 5.0f);
        ggml_tensor* out = ggml_add(c, b, reads_first ? a : b);
        ggml_cgraph* g = ggml_new_graph(c);
        ggml_build_forward_expand(g, out);
        return g;
    };
    vxg::ContextHandle first, second;
    ggml_tensor *x1 = nullptr, *x2 = nullptr;
    ggml_cgraph* g1 = chain(first, false, &x1);
    ASSERT_TRUE(vxg::alloc_graph_reuse_gallocr(g1));
    ggml_cgraph* g2 = chain(second, true, &x2);
    ASSERT_TRUE(vxg::alloc_graph_reuse_gallocr(g2));

    ggml_tensor* out = ggml_graph_node(g2, -1);
    std::vector<float> unwritten(static_cast<size_t>(n));
    vxg_test::poison(unwritten);
    vxg_test::upload_values(out, unwritten);
    const auto xv = vxg_test::seeded_values(size_t(n), 4);
    vxg_test::upload_values(x2, xv);
    ASSERT_EQ(vxg::graph_compute_checked(vxg::active_backend(), g2), GGML_STATUS_SUCCESS);
    std::vector<double> want(xv.begin(), xv.end());
    for (double& w : want) w *= 32.0;  // 30x + 2x
    EXPECT_LT(vxg_test::max_rel_diff(vxg_test::download_values(out), want), kRoundingTol);
}

TEST_F(ReuseGallocrTest, FailedAllocationDiscardsTheAllocator) {
    vxg_test::FakeCpuBackend fake;
    fake.set_fail_allocations(true);
    slot(vxg::g_reuse_gallocr_slots).gallocr = ggml_gallocr_new(fake.buffer_type());
    slot(vxg::g_reuse_gallocr_slots).backend = vxg::active_backend();
    vxg_test::TestGraph g = vxg_test::elementwise_graph(64);
    EXPECT_FALSE(vxg::alloc_graph_reuse_gallocr(g.graph));
    EXPECT_EQ(slot(vxg::g_reuse_gallocr_slots).gallocr, nullptr);
    EXPECT_TRUE(vxg::alloc_graph_reuse_gallocr(g.graph));  // a fresh one of the backend's type
}

}  // namespace
