// The shared steps of generic entry points: a compute during which ggml logged an error
// fails, and finalisation downloads or leaves a zero-copy result in flight.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "graphops/matmul.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute_finalize.h"
#include "runtime/core/entry.h"
#include "runtime/ops/generic_entry.h"
#include "runtime/core/runtime_state.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

class GenericEntry : public vxg_test::BackendTest {};

// A precise per-expert product with an id past the experts logs a ggml error while the
// graph computes; the status is still success, the call must not be.
TEST_F(GenericEntry, ComputeWithLoggedErrorFails) {
    if (vxg_test::backend_type() != vxg::kBackendCpu) GTEST_SKIP() << "custom CPU operators run on the CPU backend";
    vxg::GenericCall call;
    ASSERT_TRUE(call.begin());
    call.make_context(1u << 20, "no context");
    ggml_tensor* a = ggml_new_tensor_3d(call.ctx(), GGML_TYPE_F32, 4, 2, 2);
    ggml_tensor* b = ggml_new_tensor_3d(call.ctx(), GGML_TYPE_F32, 4, 1, 1);
    ggml_tensor* ids = ggml_new_tensor_2d(call.ctx(), GGML_TYPE_I32, 1, 1);
    ggml_tensor* out = vxg_matmul_id_f32(call.ctx(), a, b, ids);
    ggml_cgraph* graph = ggml_new_graph(call.ctx());
    ggml_build_forward_expand(graph, out);
    call.alloc_buffer("no buffer");
    vxg_test::upload_values(a, std::vector<float>(16, 1.0f));
    vxg_test::upload_values(b, std::vector<float>(4, 1.0f));
    call.set_i32(ids, {7});
    vxg::g_backend_compute_failed.store(false);
    try {
        call.compute(graph, "ggml backend graph execution failed.");
        FAIL() << "compute reported success";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ggml backend graph execution failed.");
    }
    EXPECT_TRUE(vxg::g_backend_compute_failed.load());
}

TEST_F(GenericEntry, FinalizeDownloadsUnlessZeroCopyUnderAsyncMetal) {
    vxg::ContextHandle ctx = vxg_test::make_graph_context();
    ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    vxg::BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx.get(), vxg::active_backend()));
    vxg_test::upload_values(t, {1, 2, 3, 4});
    std::vector<float> host(4, 0.0f);
    EXPECT_TRUE(vxg::finalize_compute(false, t, host.data(), 16));
    EXPECT_EQ(host, (std::vector<float>{1, 2, 3, 4}));

    // A zero-copy result is the caller's memory already: never downloaded over itself.
    std::vector<float> other(4, 0.0f);
    EXPECT_TRUE(vxg::finalize_compute(true, t, other.data(), 16));
    EXPECT_EQ(other, std::vector<float>(4, 0.0f));
    EXPECT_FALSE(vxg::g_pending_gpu_work.load());

    const int type = vxg::g_backend_type.load();
    const bool async = vxg::g_async_compute_enabled.load();
    vxg::g_backend_type.store(vxg::kBackendMetal);
    vxg::g_async_compute_enabled.store(true);
    EXPECT_TRUE(vxg::finalize_compute(true, t, other.data(), 16));
    EXPECT_TRUE(vxg::g_pending_gpu_work.exchange(false));
    vxg::g_backend_type.store(type);
    vxg::g_async_compute_enabled.store(async);
}

TEST(GenericEntryIds, WithinLimit) {
    EXPECT_TRUE(vxg::ids_within({0, 3, 2}, 4));
    EXPECT_FALSE(vxg::ids_within({0, 4}, 4));
    EXPECT_FALSE(vxg::ids_within({-1}, 4));
    EXPECT_TRUE(vxg::ids_within({}, 0));
}

}  // namespace
