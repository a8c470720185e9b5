// The cached binder's ways by region size and threshold: device copy (queued once when
// new), upload on every call below the threshold, and nothing for null inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "ggml.h"
#include "runners/shared/cached_host_binder.h"
#include "runtime/memory/cache_pins.h"
#include "testing/bind_probe.h"
#include "testing/test_backend.h"

namespace {

class CachedHostBinder : public vxg_test::BackendTest {};

// One call's binding of a fresh F32 tensor of n values over host.
vxg_test::BindOutcome bind_once(const float* host, int64_t n, size_t threshold) {
    const vxg_test::BindOutcome o = vxg_test::bind_fresh_f32(n, [&](vxg::HostBindContext& bc, ggml_tensor* t) {
        vxg::bind_host_tensor_try_cached(bc, threshold, t, host, size_t(n) * sizeof(float),
                                         GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    });
    EXPECT_TRUE(o.bound != o.queued || (o.bound && o.queued)) << "neither bound nor queued";
    return o;
}

TEST_F(CachedHostBinder, RegionsTakeTheirWayBySizeAndThreshold) {
    const struct {
        const char* what;
        int64_t floats;
        size_t threshold;
        bool cached;  // held by the rank's cache (device copy or cached wrap)
    } cases[] = {
        {"1 KiB norm, 512-byte threshold", 256, vxg::kCachedBindSmallThreshold, true},
        {"1 KiB norm, 4096-byte threshold", 256, vxg::kCachedBindThreshold, false},
        {"2 KiB region, 4096-byte threshold", 512, vxg::kCachedBindThreshold, false},
        {"16 KiB weight, 4096-byte threshold", 4096, vxg::kCachedBindThreshold, true},
        {"256-byte vector, 512-byte threshold", 64, vxg::kCachedBindSmallThreshold, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Page-aligned, so that the CPU device may read it in place at any size.
        std::unique_ptr<float, decltype(&std::free)> host(
            static_cast<float*>(std::aligned_alloc(4096, (size_t(c.floats) * sizeof(float) + 4095) / 4096 * 4096)),
            &std::free);
        for (int64_t i = 0; i < c.floats; ++i) host.get()[i] = 0.5f;
        const vxg_test::BindOutcome first = bind_once(host.get(), c.floats, c.threshold);
        const vxg_test::BindOutcome second = bind_once(host.get(), c.floats, c.threshold);
        if (c.cached) {
            EXPECT_TRUE(first.bound);
            // A new device copy needs its bytes once; a later call finds it filled.
            EXPECT_TRUE(second.bound);
            EXPECT_FALSE(second.queued);
        } else {
            EXPECT_FALSE(first.bound);
            EXPECT_TRUE(first.queued);
            EXPECT_FALSE(second.bound);
            EXPECT_TRUE(second.queued);
        }
    }
}

TEST_F(CachedHostBinder, NullTensorOrHostBindsNothing) {
    ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2048);
    std::vector<float> host(2048, 1.0f);
    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    vxg::bind_host_tensor_try_cached(bc, vxg::kCachedBindSmallThreshold, nullptr, host.data(), 8192,
                                     GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    vxg::bind_host_tensor_try_cached(bc, vxg::kCachedBindSmallThreshold, t, nullptr, 8192,
                                     GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_TRUE(bc.uploads.empty());
    EXPECT_EQ(t->buffer, nullptr);
    ggml_free(ctx);
}

}  // namespace
