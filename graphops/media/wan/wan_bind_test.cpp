// The Wan weight binder: which weights the device reads in place and which travel with
// every call, and that both routes compute the same values.
#include "media/wan/wan_bind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "graphops.h"
#include "runtime/core/runtime_state.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using vxg::wan::WanBind;
using vxg::wan::WanGraphAllocator;

// Caller memory aligned for zero-copy use, or deliberately not (offset 4 bytes).
struct HostFloats {
    explicit HostFloats(size_t n, bool aligned = true) : n(n) {
        block = VXGgml_AlignedAlloc(n * sizeof(float) + 64);
        data = reinterpret_cast<float*>(static_cast<char*>(block) + (aligned ? 0 : 4));
        for (size_t i = 0; i < n; ++i) data[i] = float(i % 97) * 0.25f - 3.0f;
    }
    ~HostFloats() { VXGgml_AlignedFree(block); }
    void* block;
    float* data;
    size_t n;
};

bool cache_holds(const void* host) {
    vxg::DeviceState& st = vxg::active_state();
    std::lock_guard<std::mutex> lock(st.cache_mutex);
    return st.host_buffers.count(host) != 0;
}

// The byte count the cache keeps for host, 0 without an entry.
uint64_t cached_bytes(const void* host) {
    vxg::DeviceState& st = vxg::active_state();
    std::lock_guard<std::mutex> lock(st.cache_mutex);
    auto it = st.host_buffers.find(host);
    return it == st.host_buffers.end() ? 0 : it->second.host_bytes;
}

class WanBindTest : public vxg_test::BackendTest {
protected:
    // Binds n floats of host as one weight, counted as bytes (0: the weight's own), computes
    // 2 w and returns it.
    std::vector<float> bind_and_double(const float* host, size_t n, size_t* uploads, size_t bytes = 0) {
        vxg::ContextHandle ctx = vxg_test::make_graph_context();
        WanBind bind(ctx.get());
        ggml_tensor* w = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, int64_t(n));
        bind.bind(w, host, bytes ? bytes : n * sizeof(float));
        *uploads = bind.uploads.size();
        // A longer count is read only as far as the weight goes.
        for (const vxg::wan::WanUpload& u : bind.uploads) EXPECT_EQ(u.bytes, n * sizeof(float));
        for (const vxg::wan::WanResident& r : bind.resident) EXPECT_EQ(r.bytes, n * sizeof(float));
        if (*uploads) EXPECT_TRUE(w->flags & GGML_TENSOR_FLAG_INPUT);
        ggml_tensor* y = ggml_scale(ctx.get(), w, 2.0f);
        ggml_cgraph* g = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(g, y);
        WanGraphAllocator alloc;
        EXPECT_TRUE(alloc.allocate(g));
        vxg::wan::wan_upload(bind, {});
        EXPECT_TRUE(vxg::wan::wan_compute(g));
        vxg::wan::wan_synchronize();
        return vxg_test::download_values(y);
    }

    void expect_doubled(const std::vector<float>& got, const float* host, size_t n, const char* what) {
        ASSERT_EQ(got.size(), n) << what;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], 2.0f * host[i]) << what << " at " << i;
    }
};

TEST_F(WanBindTest, SmallWeightsTravelLargeOnesStay) {
    struct Case {
        const char* name;
        size_t floats;
        const char* no_resident;  // VX_WAN_NO_RESIDENT; null: unset
        size_t uploads;
        size_t bytes = 0;  // the caller's count; 0: the weight's own
    };
    const Case cases[] = {
        {"4092 bytes", 1023, nullptr, 1},
        {"4096 bytes", 1024, nullptr, 0},
        {"4096 bytes, no resident 1", 1024, "1", 1},
        {"4096 bytes, no resident 1x", 1024, "1x", 1},
        {"4096 bytes, no resident 0", 1024, "0", 0},
        {"4096 bytes, no resident x", 1024, "x", 0},
        // The weight's own size decides, whatever the caller's buffer holds past it.
        {"4092 bytes counted as 4096", 1023, nullptr, 1, 4096},
        {"4096 bytes counted as all ones", 1024, nullptr, 0, SIZE_MAX},
        {"4096 bytes counted as all ones, no resident 1", 1024, "1", 1, SIZE_MAX},
    };
    for (const Case& c : cases) {
        if (c.no_resident) setenv("VX_WAN_NO_RESIDENT", c.no_resident, 1);
        else unsetenv("VX_WAN_NO_RESIDENT");
        HostFloats h(c.floats);
        size_t uploads = 99;
        const std::vector<float> got = bind_and_double(h.data, h.n, &uploads, c.bytes);
        EXPECT_EQ(uploads, c.uploads) << c.name;
        // The cache keys the weight's own bytes.
        if (cache_holds(h.data)) EXPECT_EQ(cached_bytes(h.data), h.n * sizeof(float)) << c.name;
        expect_doubled(got, h.data, h.n, c.name);
        VXGgml_ClearHostBufferCache();
    }
    unsetenv("VX_WAN_NO_RESIDENT");
}

TEST_F(WanBindTest, OddByteCountBelowThresholdTravels) {
    // 4095 bytes: the weight is offered to nothing but the upload list.
    vxg::ContextHandle ctx = vxg_test::make_graph_context();
    WanBind bind(ctx.get());
    std::vector<uint8_t> host(4095, 1);
    ggml_tensor* w = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, 4095);
    bind.bind(w, host.data(), host.size());
    ASSERT_EQ(bind.uploads.size(), 1u);
    EXPECT_EQ(bind.uploads[0].bytes, 4095u);
    EXPECT_FALSE(cache_holds(host.data()));
}

TEST_F(WanBindTest, NullHostOrTensorBindsNothing) {
    vxg::ContextHandle ctx = vxg_test::make_graph_context();
    WanBind bind(ctx.get());
    HostFloats h(2048);
    ggml_tensor* w = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 2048);
    bind.bind(w, nullptr, 8192);
    bind.bind(nullptr, h.data, 8192);
    EXPECT_TRUE(bind.uploads.empty());
    EXPECT_EQ(w->buffer, nullptr);
}

TEST_F(WanBindTest, FailedPlacementStillComputesAndDropsStaleEntry) {
    // Memory the device can neither wrap (misaligned) nor copy (a one-byte copy budget).
    HostFloats h(2048, false);
    vxg::DeviceState& st = vxg::active_state();
    const int64_t budget = st.device_copy_budget;
    size_t uploads = 0;
    // An entry made for the same memory under another byte count goes stale.
    bind_and_double(h.data, 1024, &uploads);
    // The stand-in Metal device copies what it cannot wrap; the CPU reads it per call.
    EXPECT_EQ(cache_holds(h.data), vxg_test::backend_type() == 1);
    st.device_copy_budget = 1;
    const std::vector<float> got = bind_and_double(h.data, h.n, &uploads);
    st.device_copy_budget = budget;
    EXPECT_EQ(uploads, 1u);
    expect_doubled(got, h.data, h.n, "fallback");
    EXPECT_FALSE(cache_holds(h.data));
}

}  // namespace
