// The per-rank reusable compute buffer: growth steps, backend changes, release, and
// that graphs placed in it compute the same bits as a plain allocation.
#include "runtime/graph/reuse_buffers.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/handles.h"
#include "runtime/graph/host_read_barrier.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

constexpr uint64_t kMiB = 1024ull * 1024;

// The index is g_active_rank as it stands at the call, with no range check, so a test that
// switches ranks sees another slot.
vxg::ReuseComputeSlot& my_slot() { return vxg::g_reuse_compute_slots[vxg::g_active_rank]; }

class ReuseBufferTest : public vxg_test::BackendTest {
protected:
    // Releasing after the base set-up drops whatever an earlier test left in the slots, so each
    // test here starts from capacity 0.
    void SetUp() override {
        vxg_test::BackendTest::SetUp();
        vxg::free_reuse_compute_buffer();
    }
    void TearDown() override { vxg::free_reuse_compute_buffer(); }
};

// A context holding one F32 tensor of the given size.
vxg::ContextHandle context_of(uint64_t bytes) {
    // The 1 MiB only has to hold tensor metadata: tensors of up to 70 MiB are described here, and
    // their data needs a backend buffer.
    auto ctx = vxg_test::make_graph_context(1u << 20);
    ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, static_cast<int64_t>(bytes / sizeof(float)));
    return ctx;
}

// The order of the steps matters: 10 MiB rounds up to one step of 64, 70 MiB no longer fits and
// takes two steps, and 20 MiB then fits in the 128 MiB already held, which must not shrink.
TEST_F(ReuseBufferTest, GrowsInSteps64MiBAndKeepsABufferLargeEnough) {
    const struct {
        uint64_t need;
        uint64_t capacity;
    } steps[] = {{10 * kMiB, 64 * kMiB}, {70 * kMiB, 128 * kMiB}, {20 * kMiB, 128 * kMiB}};
    for (const auto& s : steps) {
        auto ctx = context_of(s.need);
        ASSERT_TRUE(vxg::alloc_ctx_tensors_reuse(ctx.get(), nullptr));
        EXPECT_EQ(my_slot().capacity, s.capacity);
        EXPECT_EQ(ggml_backend_buffer_get_size(my_slot().buffer), s.capacity);
        EXPECT_EQ(ggml_get_first_tensor(ctx.get())->buffer, my_slot().buffer);
    }
    vxg::free_reuse_compute_buffer();
    EXPECT_EQ(my_slot().buffer, nullptr);
    EXPECT_EQ(my_slot().capacity, 0u);
    EXPECT_EQ(my_slot().backend, nullptr);
}

// Having nothing to place counts as success, and the slot must stay empty instead of growing for a
// tensor that already has memory.
TEST_F(ReuseBufferTest, ContextWhoseTensorsHaveMemoryPlacesNothing) {
    auto ctx = context_of(4096);
    vxg::BufferHandle own(ggml_backend_alloc_ctx_tensors(ctx.get(), vxg::active_backend()));
    EXPECT_TRUE(vxg::alloc_ctx_tensors_reuse(ctx.get(), nullptr));
    EXPECT_EQ(my_slot().buffer, nullptr);
    EXPECT_EQ(ggml_get_first_tensor(ctx.get())->buffer, own.get());
}

TEST_F(ReuseBufferTest, RefusesWithoutContextOrBackend) {
    auto ctx = context_of(4096);
    EXPECT_FALSE(vxg::alloc_ctx_tensors_reuse(nullptr, nullptr));
    vxg::ActiveRankScope other(7);  // a rank without a backend
    EXPECT_FALSE(vxg::alloc_ctx_tensors_reuse(ctx.get(), nullptr));
}

TEST_F(ReuseBufferTest, BufferOfAnotherBackendIsLeftToItsOwner) {
    // Stands for a buffer made before the rank's backend was replaced.
    vxg::BufferHandle old(ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(vxg::active_backend()), 1024));
    int other_backend = 0;
    // The slot's 1024 bytes would cover the 512 needed, so only the differing backend can force a
    // replacement. The handle keeps ownership of the old buffer: had the slot freed it as well, it
    // would be freed twice.
    my_slot().buffer = old.get();
    my_slot().capacity = 1024;
    // The address of a local serves as a handle that cannot equal the active backend.
    my_slot().backend = reinterpret_cast<ggml_backend_t>(&other_backend);
    auto ctx = context_of(512);
    ASSERT_TRUE(vxg::alloc_ctx_tensors_reuse(ctx.get(), nullptr));
    EXPECT_NE(my_slot().buffer, old.get());
    EXPECT_EQ(my_slot().backend, vxg::active_backend());
    EXPECT_EQ(my_slot().capacity, 64 * kMiB);
}

TEST_F(ReuseBufferTest, ReusedBufferComputesTheSameBitsAsPlainAllocation) {
    vxg_test::TestGraph plain = vxg_test::elementwise_graph(1000);
    vxg::BufferHandle plain_buf(ggml_backend_alloc_ctx_tensors(plain.ctx.get(), vxg::active_backend()));
    vxg_test::fill_inputs(plain.ctx.get(), 11);
    ASSERT_EQ(vxg::graph_compute_checked(vxg::active_backend(), plain.graph), GGML_STATUS_SUCCESS);
    const auto expected = vxg_test::download_bytes(plain.out);

    // Both ways of placing tensors are tried, without and with the graph. The slot is not released
    // in between, so only the first of the four runs has to grow it.
    for (bool with_graph : {false, true}) {
        for (int round = 0; round < 2; ++round) {  // the second round reuses the buffer
            vxg_test::TestGraph g = vxg_test::elementwise_graph(1000);
            ASSERT_TRUE(vxg::alloc_ctx_tensors_reuse(g.ctx.get(), with_graph ? g.graph : nullptr));
            vxg_test::fill_inputs(g.ctx.get(), 11);
            ASSERT_EQ(vxg::graph_compute_checked(vxg::active_backend(), g.graph), GGML_STATUS_SUCCESS);
            EXPECT_EQ(vxg_test::download_bytes(g.out), expected);
        }
    }
}

TEST_F(ReuseBufferTest, GrowingWaitsForADownloadStillReadingTheOldBuffer) {
    vxg_test::TestGraph g = vxg_test::elementwise_graph(4096);
    ASSERT_TRUE(vxg::alloc_ctx_tensors_reuse(g.ctx.get(), nullptr));
    vxg_test::fill_inputs(g.ctx.get(), 5);
    ggml_backend_t backend = vxg::active_backend();
    ASSERT_EQ(vxg::graph_compute_checked(backend, g.graph), GGML_STATUS_SUCCESS);
    std::vector<uint8_t> expected = vxg_test::download_bytes(g.out);

    // Starts as zeros, so a download that never landed shows up as a mismatch. The vector must
    // outlive the transfer that writes into it.
    std::vector<uint8_t> landed(expected.size(), 0);
    ggml_backend_tensor_get_async(backend, g.out, landed.data(), 0, landed.size());
    // The download was queued by calling ggml directly, so the flag that announces pending work is
    // set by hand.
    vxg::g_pending_gpu_work.store(true);

    // 70 MiB exceeds the 64 MiB held, which forces a new buffer while the download from the old
    // one is outstanding.
    auto big = context_of(70 * kMiB);
    ASSERT_TRUE(vxg::alloc_ctx_tensors_reuse(big.get(), nullptr));  // frees the old buffer
    // The host may look at the downloaded bytes only after this barrier.
    vxg::host_read_barrier();
    EXPECT_EQ(landed, expected);
}

}  // namespace
