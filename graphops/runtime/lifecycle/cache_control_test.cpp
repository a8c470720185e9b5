// The life-cycle and cache-control entry points: their order of resets, the backend state
// across Shutdown and RecreateBackend, and what each one empties.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graphops.h"
#include "runtime/lifecycle/cache_control_order.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/upload_redirect.h"
#include "testing/gptoss_model.h"
#include "testing/moe_reference.h"
#include "testing/test_backend.h"

namespace {

using Trace = std::vector<std::string>;

// Returns n from the enclosing lambda, so the value compared with 0 in the parent tells which
// check failed in the child. The do-while makes it one statement, which lets it stand as the body
// of a loop without braces.
#define CHILD_CHECK(n, cond) \
    do {                     \
        if (!(cond)) return n; \
    } while (0)

// result (rows x n_out) = input (rows x k) x weight (n_out x k)^T through the one-rank product.
std::vector<float> product(std::vector<float>& input, float* weight, int rows, int k, int n_out) {
    std::vector<float> result(size_t(rows) * n_out, 0.0f);
    // The last field is the size in bytes at 4 bytes per float: 2 rows of 64 give 128 values and
    // 512 bytes.
    VXGgmlTensorView2DDesc in{input.data(), rows, k, k, 1, int64_t(input.size() * 4)};
    VXGgmlTensorView2DDesc out{result.data(), rows, n_out, n_out, 1, int64_t(result.size() * 4)};
    void* w[] = {weight};
    int types[] = {0};
    int64_t ne0[] = {k}, ne1[] = {n_out};
    // For n_out 32 and k 64 this is 32 * 64 * 4 = 8192 bytes.
    uint64_t bytes[] = {uint64_t(n_out) * k * 4};
    // A failed product comes back as an empty vector, which callers test with empty(). A
    // successful one has rows * n_out values.
    if (VXGgml_TensorParallelMatmul(&out, &in, w, types, ne0, ne1, bytes, 1, 0) != 1) result.clear();
    return result;
}

// Fresh-process cases come first: they fork before this process has a backend.
TEST(CacheControlFresh, RecreateWithoutATypeCreatesNothing) {
    // With type 0 the call reports success and returns before any teardown or setup, so both the
    // type and the backend pointer must still be unset.
    EXPECT_EQ(vxg_test::run_in_child([] {
                  CHILD_CHECK(1, VXGgml_RecreateBackend() == 1);
                  CHILD_CHECK(2, vxg::g_backend_type.load() == 0);
                  CHILD_CHECK(3, vxg::g_device_states[0].backend == nullptr);
                  return 0;
              }),
              0);
}

TEST(CacheControlFresh, ShutdownWaitsAndDropsLoopbackRanks) {
    // Read in the parent, so the child receives the type through the capture.
    const int t = vxg_test::backend_type();
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  // Takes the output of the loopback setup off stderr. The captured text is
                  // dropped.
                  testing::internal::CaptureStderr();
                  CHILD_CHECK(1, VXGgml_TensorParallelInitLoopback(t, 3) == 1);
                  testing::internal::GetCapturedStderr();
                  // Set by hand, so that the check after Shutdown proves the flag was cleared and
                  // not merely never raised.
                  vxg::g_pending_gpu_work = true;
                  VXGgml_Shutdown();
                  CHILD_CHECK(2, !vxg::g_pending_gpu_work.load());
                  CHILD_CHECK(3, VXGgml_GetTensorParallelDegree() == 1);
                  // All three ranks share the number 4, so a failure says that a backend survived
                  // but not on which rank.
                  for (int r = 0; r < 3; ++r) CHILD_CHECK(4, vxg::g_device_states[r].backend == nullptr);
                  // The type outlives Shutdown but the rank count does not: three loopback ranks
                  // went down and a single one comes back, which the next two checks confirm.
                  CHILD_CHECK(5, VXGgml_RecreateBackend() == 1);
                  CHILD_CHECK(6, vxg::g_device_states[0].backend != nullptr);
                  CHILD_CHECK(7, vxg::g_device_states[1].backend == nullptr);
                  return 0;
              }),
              0);
}

class CacheControl : public vxg_test::BackendTest {
protected:
    // Host memory of an earlier case may come back at the same address: start uncached.
    void SetUp() override {
        BackendTest::SetUp();
        VXGgml_ClearHostBufferCache();
    }
    // The list is a local of the test body and is already destroyed here. With the pointer left
    // set, the next reset would append to dead memory.
    void TearDown() override { vxg::trace_cache_control_for_tests(nullptr); }
};

// Compares whole lists, so adding, removing or moving a step in cache_control_order.cpp needs the
// same change here. The trace is emptied before each call so that each list shows one entry point
// alone.
TEST_F(CacheControl, ResetsRunInTheirFixedOrder) {
    Trace trace;
    vxg::trace_cache_control_for_tests(&trace);
    VXGgml_ClearHostBufferCache();
    EXPECT_EQ(trace, (Trace{"host_moe_expert_cache_release", "VXGgml_QwenImage21ResetForwardCache",
                            "VXGgml_QwenImage21ReleasePrefixCaches", "VXGgml_GptOssResetBatchedDecodeCache",
                            "VXGgml_Qwen35ArenaResetBatchedDecodeCache", "VXGgml_Qwen4ExpArenaResetBatchedDecodeCache", "VXGgml_WanResetForwardCache", "VXGgml_Qwen35ResetDecodeCache",
                            "VXGgml_DFlashResetCaches", "VXGgml_TarnSableResetDecodeCache", "VXGgml_Gemma4ResetDecodeCache",
                            "VXGgml_Gemma4ResetBatchedDecodeCache", "VXGgml_Gemma4ResetMoEBatchedDecodeCache",
                            "VXGgml_Gemma4MoEResetDecodeCache", "VXGgml_GptOssResetDecodeCache",
                            "VXGgml_Qwen35ReleaseVerifyGraphsPreserveState", "VXGgml_Qwen35ReleaseAttentionTpGraphs",
                            "VXGgml_Qwen35GdnDropTpGraphs"}));
    trace.clear();
    // The address of a local that was never uploaded: no rank drops anything, so just the four
    // notification hooks run.
    int x = 0;
    VXGgml_InvalidateHostBuffer(&x);  // cached nowhere: no decode-cache resets
    EXPECT_EQ(trace, (Trace{"VXGgml_GptOssInvalidateKvCache", "vxg_q35arena::on_drop", "vxg_q4earena::on_drop",
                            "host_moe_expert_cache_on_drop"}));
    trace.clear();
    // Aligned memory, so that every device type keeps a copy or wrap of it.
    std::vector<float> input(64, 1.0f);
    // 32 * 64 floats, or 8192 bytes, the size that the product below passes for its weight.
    float* weight = static_cast<float*>(VXGgml_AlignedAlloc(size_t(32) * 64 * sizeof(float)));
    std::fill(weight, weight + 32 * 64, 1.0f);
    ASSERT_FALSE(product(input, weight, 1, 64, 32).empty());  // caches the weight
    // Removes whatever the product itself may have recorded, so the next list holds the
    // invalidation alone.
    trace.clear();
    // Comes before the free, so that no cache entry is left for an address the allocator may hand
    // out again.
    VXGgml_InvalidateHostBuffer(weight);
    VXGgml_AlignedFree(weight);
    // The same four hooks as for the uncached pointer, followed by the eleven resets that run
    // because a rank held the weight.
    EXPECT_EQ(trace, (Trace{"VXGgml_GptOssInvalidateKvCache", "vxg_q35arena::on_drop", "vxg_q4earena::on_drop",
                            "host_moe_expert_cache_on_drop", "VXGgml_Gemma4ResetDecodeCache", "VXGgml_Gemma4ResetBatchedDecodeCache",
                            "VXGgml_Gemma4ResetMoEBatchedDecodeCache", "VXGgml_Gemma4MoEResetDecodeCache",
                            "VXGgml_GptOssResetDecodeCache", "VXGgml_GptOssResetBatchedDecodeCache",
                            "VXGgml_Qwen35ArenaResetBatchedDecodeCache", "VXGgml_Qwen4ExpArenaResetBatchedDecodeCache", "VXGgml_Qwen35ResetDecodeCache",
                            "VXGgml_Qwen35ResetVerifyCacheForHostPointer",
                            "VXGgml_TarnSableResetDecodeCache"}));
    trace.clear();
    VXGgml_ReleaseReuseComputeBuffers();
    EXPECT_EQ(trace, (Trace{"VXGgml_QwenImage21ResetForwardCache"}));
    trace.clear();
    // Recreating runs both shutdown lists back to back, 5 names and then 24. This relies on the
    // fixture having set a backend type, since with type 0 the call would return early and leave
    // the trace empty.
    ASSERT_EQ(VXGgml_RecreateBackend(), 1) << VXGgml_GetLastError();
    EXPECT_EQ(trace, (Trace{"VXGgml_QwenImage21ResetForwardCache", "VXGgml_QwenImage21ReleasePrefixCaches",
                            "tp_comm_free", "VXGgml_Qwen35ResetDecodeCache", "VXGgml_Qwen35ReleaseVerifyTpGraphs",
                            "VXGgml_Gemma4ReleaseVerifyTpGraphs",
                            "VXGgml_Qwen35ReleaseAttentionTpGraphs", "VXGgml_Qwen35GdnDropTpGraphs",
                            "VXGgml_ReleaseFusedFfnTpGraphs",
                            "VXGgml_ReleaseFusedMatmulAddTpGraphs", "VXGgml_Gemma4MoEReleaseVerifyTpGraphs",
                            "VXGgml_Gemma4MoEResetDecodeCache", "VXGgml_Gemma4ResetDecodeCache",
                            "VXGgml_Gemma4ResetBatchedDecodeCache", "VXGgml_Gemma4ResetMoEBatchedDecodeCache",
                            "VXGgml_Qwen35ResetVerifyCache",
                            "VXGgml_GptOssResetDecodeCache",
                            "VXGgml_GptOssResetBatchedDecodeCache", "VXGgml_Qwen35ArenaResetBatchedDecodeCache", "VXGgml_Qwen4ExpArenaResetBatchedDecodeCache",
                            "VXGgml_GptOssInvalidateKvCache",
                            "VXGgml_TarnSableResetDecodeCache", "VXGgml_DFlashResetCaches", "VXGgml_WanResetForwardCache",
                            "vxg_mps_conv2d_release", "free_prefill_attn_sessions", "free_paged_attn_thread_state",
                            "moe_ffn_host_release", "bonsai_clear_backend"}));
}

// Runs one product before and after a full teardown with the same host data, and checks that in
// between operations fail cleanly instead of bringing a backend up by themselves.
TEST_F(CacheControl, OperationsWorkAgainAfterShutdownAndRecreate) {
    const int t = vxg_test::backend_type();
    const int rows = 2, k = 64, n_out = 32;  // an 8 KiB weight goes through the device-copy cache
    std::vector<float> input(rows * k), weight(size_t(n_out) * k);
    // Varying values, so that swapped rows or columns would change the result, which constant data
    // would hide.
    for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.3f * float(i));
    for (size_t i = 0; i < weight.size(); ++i) weight[i] = std::cos(0.7f * float(i));
    const std::vector<float> before = product(input, weight.data(), rows, k, n_out);
    ASSERT_FALSE(before.empty()) << VXGgml_GetLastError();

    VXGgml_Shutdown();
    EXPECT_EQ(VXGgml_IsBackendAvailable(t), 0);
    // An empty vector means the product reported failure: after Shutdown an operation does not
    // start a backend on its own.
    EXPECT_TRUE(product(input, weight.data(), rows, k, n_out).empty());
    EXPECT_EQ(vxg::g_device_count.load(), 1);
    ASSERT_EQ(VXGgml_RecreateBackend(), 1) << VXGgml_GetLastError();
    EXPECT_EQ(VXGgml_IsBackendAvailable(t), 1);
    EXPECT_EQ(VXGgml_HasBackendFailure(), 0);
    // Compared for exact equality. The device copy went with the old backend, so the weight has to
    // be uploaded again from the unchanged host memory and must give the same bits.
    EXPECT_EQ(product(input, weight.data(), rows, k, n_out), before);
}

// The same check for a whole model decode, which also depends on family graphs and caches being
// rebuilt on the new backend.
TEST_F(CacheControl, ModelDecodeWorksAgainAfterShutdownAndRecreate) {
    vxg_test::GptOssSpec spec;
    vxg_test::GptOssModel m(spec);
    const std::vector<float> x = m.inputs(1, 3);
    std::vector<float> before, after;
    ASSERT_EQ(m.decode(m.records(), vxg_test::token_row(x, 0, spec.hidden), 0, before), 1) << VXGgml_GetLastError();
    VXGgml_Shutdown();
    ASSERT_EQ(VXGgml_RecreateBackend(), 1) << VXGgml_GetLastError();
    // Same token row and same position 0 as the first decode, so any difference from it would come
    // from state that outlived the old backend or was rebuilt wrongly.
    ASSERT_EQ(m.decode(m.records(), vxg_test::token_row(x, 0, spec.hidden), 0, after), 1) << VXGgml_GetLastError();
    EXPECT_EQ(after, before);
}

// Overwrites a weight in place, which the cache cannot notice by address. Without the invalidation
// the second product could still use the old device copy.
TEST_F(CacheControl, InvalidatedWeightIsReadAgain) {
    const int rows = 1, k = 64, n_out = 32;
    std::vector<float> input(rows * k, 1.0f), weight(size_t(n_out) * k, 1.0f);
    const std::vector<float> ones = product(input, weight.data(), rows, k, n_out);
    ASSERT_FALSE(ones.empty());
    // Each output is a sum of 64 products of 1 and 1, so 64.
    EXPECT_EQ(ones[0], float(k));
    std::fill(weight.begin(), weight.end(), 2.0f);  // same address, new bytes
    VXGgml_InvalidateHostBuffer(weight.data());
    const std::vector<float> twos = product(input, weight.data(), rows, k, n_out);
    ASSERT_FALSE(twos.empty());
    // 64 products of 1 and 2 give 128. A stale copy would still give 64.
    EXPECT_EQ(twos[0], 2.0f * float(k));
}

// Neither address was uploaded, so no rank drops an entry. The redirect must go all the same,
// because forgetting the key does not depend on a cache hit.
TEST_F(CacheControl, InvalidationDropsTheRedirectKey) {
    int key = 0, data = 0;
    vxg::register_cache_key(&key, &data);
    ASSERT_EQ(vxg::resolve_upload_source(&key), &data);
    VXGgml_InvalidateHostBuffer(&key);
    // An address without a redirect resolves to itself.
    EXPECT_EQ(vxg::resolve_upload_source(&key), &key);
}

// Shows the two clear modes side by side: a cache clear zeroes the device-copy budget but keeps
// the offload registration and its budget, while Shutdown removes these as well.
TEST_F(CacheControl, BudgetsAndRegistrations) {
    int weight = 0;
    VXGgml_RegisterOffloadable(&weight);
    VXGgml_SetDeviceCopyBudget(1 << 20);
    VXGgml_SetOffloadableBudget(1 << 20);
    VXGgml_ClearHostBufferCache();
    // The reference is used again after Shutdown, which empties the rank's state in place.
    vxg::DeviceState& st = vxg::active_state();
    EXPECT_EQ(st.device_copy_budget, 0);
    EXPECT_EQ(st.offloadable.count(&weight), 1u);
    EXPECT_EQ(st.offloadable_budget, 1 << 20);
    VXGgml_Shutdown();
    EXPECT_EQ(st.offloadable.count(&weight), 0u);
    EXPECT_EQ(st.offloadable_budget, 0);
    // Leaves a working backend behind for the cases that follow.
    ASSERT_EQ(VXGgml_RecreateBackend(), 1);
}

}  // namespace
