// The diffusion decoders' binder: regions under 4096 bytes are uploaded on every call,
// larger ones are held by the rank's cache (queued once when the copy is new), and null
// inputs bind nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "ggml.h"
#include "runners/shared/host_tensor_binder_cached.h"
#include "testing/bind_probe.h"
#include "testing/cache_fixture.h"

namespace {

class HostTensorBinderCached : public vxg_test::CacheTest {};

// Binds host to a new tensor on each call, so two calls with the same host show what the cache
// keeps between them.
vxg_test::BindOutcome bind_once(const void* host, int64_t floats, int usage) {
    const vxg_test::BindOutcome o = vxg_test::bind_fresh_f32(floats, [&](vxg::HostBindContext& bc, ggml_tensor* t) {
        vxg::bind_host_tensor_cached(bc, t, host, size_t(floats) * sizeof(float), usage);
    });
    // The cached binder passes cacheable as true, and only wraps made without it go into the
    // context's own buffers.
    EXPECT_FALSE(o.call_buffers) << "nothing is owned by the call";
    return o;
}

// The rows stand on both sides of the 4096-byte limit: 1023 floats are 4092 bytes and are
// uploaded, 1024 floats are exactly 4096 and are cached. The last row shows that the buffer usage
// does not change the way taken.
TEST_F(HostTensorBinderCached, RegionsTakeTheirWayBySize) {
    const struct {
        const char* what;
        int64_t floats;
        int usage;
        bool cached;
    } cases[] = {
        {"2 KiB norm", 512, GGML_BACKEND_BUFFER_USAGE_WEIGHTS, false},
        {"4 KiB less one float", 1023, GGML_BACKEND_BUFFER_USAGE_WEIGHTS, false},
        {"4 KiB weight", 1024, GGML_BACKEND_BUFFER_USAGE_WEIGHTS, true},
        {"64 KiB prefix cache", 16384, GGML_BACKEND_BUFFER_USAGE_COMPUTE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char* host = region(size_t(c.floats) * sizeof(float));
        std::memset(host, 0, size_t(c.floats) * sizeof(float));
        const vxg_test::BindOutcome first = bind_once(host, c.floats, c.usage);
        const vxg_test::BindOutcome second = bind_once(host, c.floats, c.usage);
        EXPECT_EQ(cached(host), c.cached);
        if (c.cached) {
            EXPECT_TRUE(first.bound);
            EXPECT_TRUE(second.bound);
            // The second bind finds the entry of the first, so created stays false and no upload
            // is queued.
            EXPECT_FALSE(second.queued) << "a kept copy is filled once";
        } else {
            // A short region leaves no entry behind, so the second bind queues it again. Its
            // tensor stays without a buffer, as no allocation follows here.
            EXPECT_TRUE(first.queued && second.queued);
            EXPECT_FALSE(first.bound || second.bound);
        }
    }
}

// The tensor and the region are both 8192 bytes, well over the caching limit, so only the null
// check can keep them from being bound.
TEST_F(HostTensorBinderCached, NullTensorOrHostBindsNothing) {
    // The context allocates no tensor data, so the tensor's buffer is null until a binder sets it.
    ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2048);
    char* host = region(8192);
    vxg::HostBindContext bc;
    vxg::bind_host_tensor_cached(bc, nullptr, host, 8192, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    vxg::bind_host_tensor_cached(bc, t, nullptr, 8192, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_TRUE(bc.uploads.empty());
    EXPECT_EQ(t->buffer, nullptr);
    ggml_free(ctx);
}

}  // namespace
