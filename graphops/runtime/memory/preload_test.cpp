/*
 * Exercises the preload entry point from refused arguments, through a stored device copy that is
 * reused, bound and invalidated, to a tensor too big for one buffer. What is expected depends on
 * the active device: on a CPU only the refusals and the redirect are checked.
 */
#include <gtest/gtest.h>

#include <vector>

#include "graphops/caches.h"
#include "graphops/control.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/memory/upload_redirect.h"
#include "testing/cache_fixture.h"

namespace vxg {
namespace {

// The 1024 floats fill 4096 bytes, exactly a 256 x 4 F32 tensor. key_ matters only for its
// address, which differs from the data pointer so that a redirect can be told from none.
class PreloadTest : public vxg_test::CacheTest {
protected:
    std::vector<float> weight_ = std::vector<float>(1024, 0.5f);
    const void* data() const { return weight_.data(); }
    char key_[1] = {};
};

TEST_F(PreloadTest, RefusesArgumentsThatDoNotFitTheTensor) {
    struct Case {
        const char* what;
        int type;
        int64_t ne0, ne1, bytes;
        const char* message;
    };
    // Each row breaks one rule. 33 is one element past a 32-element Q4_0 block, 4100 is four more
    // than 256 * 4 * 4 = 4096, and INT64_MAX / 2 elements of four bytes no longer fit in int64_t.
    const Case cases[] = {
        {"no rows", GGML_TYPE_F32, 256, 0, 4096, "Invalid arguments for quantized weight preload."},
        {"type out of range", 999, 256, 4, 4096, "Unsupported GGML type for quantized weight preload."},
        {"removed type", 4, 256, 4, 4096, "Unsupported GGML type for quantized weight preload."},
        {"partial block", GGML_TYPE_Q4_0, 33, 4, 72,
         "Quantized weight preload row length is not a multiple of the type's block size."},
        {"more bytes than the tensor", GGML_TYPE_F32, 256, 4, 4100,
         "Quantized weight preload byte count exceeds the tensor size."},
        {"size overflows", GGML_TYPE_F32, INT64_MAX / 2, 4, 4096, "Invalid arguments for quantized weight preload."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VXGgml_PreloadQuantizedWeight(key_, data(), c.type, c.ne0, c.ne1, c.bytes), 0) << c.what;
        EXPECT_STREQ(VXGgml_GetLastError(), c.message) << c.what;
    }
    // An unregistered key resolves to itself.
    EXPECT_EQ(resolve_upload_source(key_), key_) << "a refused preload registers nothing";
}

TEST_F(PreloadTest, PreloadsOnlyOnAGpuAndAlwaysRedirects) {
    ASSERT_EQ(VXGgml_PreloadQuantizedWeight(key_, data(), GGML_TYPE_F32, 256, 4, 4096), 1)
        << VXGgml_GetLastError();
    EXPECT_EQ(resolve_upload_source(key_), data());
    ASSERT_EQ(rank().preloaded.size(), active_device_is_gpu() ? 1u : 0u);
    if (!active_device_is_gpu()) return;

    // Remembered so that the repeated preload can be shown to keep the same buffer instead of
    // allocating another.
    ggml_backend_buffer_t preloaded = rank().preloaded.at(key_).buffer;
    ASSERT_EQ(VXGgml_PreloadQuantizedWeight(key_, data(), GGML_TYPE_F32, 256, 4, 4096), 1);
    EXPECT_EQ(rank().preloaded.at(key_).buffer, preloaded) << "the same preload stays";

    PooledContextHandle ctx;
    ASSERT_TRUE(ctx.init(1 << 16));
    ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 4);
    bool needs_upload = true;
    // Binding by key alone has to find the preloaded copy, so no upload is asked for and the
    // tensor lands in that very buffer.
    ASSERT_TRUE(try_bind_cached_tensor(active_backend(), active_device(), t, key_, 4096, needs_upload,
                                       GGML_BACKEND_BUFFER_USAGE_WEIGHTS));
    EXPECT_FALSE(needs_upload);
    EXPECT_EQ(t->buffer, preloaded);
    std::vector<float> back(1024);
    // Reads back from the device, proving that the stored copy holds the weights and not just that
    // an entry exists.
    ggml_backend_tensor_get(t, back.data(), 0, 4096);
    ggml_backend_synchronize(active_backend());
    EXPECT_EQ(back, weight_);

    EXPECT_TRUE(invalidate_cached_buffer(key_));
    EXPECT_TRUE(rank().preloaded.empty());
    // The second call finds nothing left to drop, hence false.
    EXPECT_FALSE(invalidate_cached_buffer(key_));
}

TEST_F(PreloadTest, TooLargeForOneBufferIsNotAnError) {
    if (!active_device_is_gpu()) GTEST_SKIP() << "nothing is preloaded on a CPU device";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not fail huge allocations quietly";
#endif
    // 2^22 x 2^20 floats need 2^44 bytes, or 16 TiB, so the allocation fails. The byte count stays
    // at 4096 to pass the size check, and nothing is uploaded.
    EXPECT_EQ(VXGgml_PreloadQuantizedWeight(key_, data(), GGML_TYPE_F32, int64_t{1} << 22, int64_t{1} << 20, 4096), 2);
    EXPECT_STREQ(VXGgml_GetLastError(), "");
}

}  // namespace
}  // namespace vxg
