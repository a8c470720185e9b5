// The per-rank reusable graph allocators: reuse across calls, backend changes, and that a
// failed allocation leaves the slot empty for a fresh allocator.
#include "runtime/graph/reuse_gallocr.h"

#include <gtest/gtest.h>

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
