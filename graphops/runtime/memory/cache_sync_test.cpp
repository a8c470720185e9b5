/*
 * Checks the copies between device and host through both the exported calls and the internal
 * function. Each test caches a region whose device side holds 'd', overwrites the host side with
 * another letter, and reads from the letters which bytes moved. Tests that need a real device copy
 * skip on devices that wrap host memory, since there both sides are the same bytes.
 */
#include "runtime/memory/cache_sync.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "graphops/caches.h"
#include "graphops/control.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/core/runtime_state.h"
#include "testing/cache_fixture.h"

namespace vxg {
namespace {

constexpr size_t kBytes = 4096;

class CacheSyncTest : public vxg_test::CacheTest {
protected:
    // host cached on the device (a copy on a GPU, a wrap elsewhere) holding 'd' bytes.
    char* cached_region() {
        char* host = region(kBytes);
        std::memset(host, 'd', kBytes);
        EXPECT_TRUE(ctx_.init(1 << 16));
        ggml_tensor* t = ggml_new_tensor_1d(ctx_.get(), GGML_TYPE_I8, kBytes);
        bool needs_upload = false;
        EXPECT_TRUE(try_bind_cached_tensor(active_backend(), active_device(), t, host, kBytes, needs_upload,
                                           GGML_BACKEND_BUFFER_USAGE_COMPUTE));
        // Only a newly made copy asks for this; a wrap already shows the 'd' bytes through host.
        if (needs_upload) ggml_backend_tensor_set(t, host, 0, kBytes);
        return host;
    }
    static int64_t sync_ranges(char* host, std::vector<int64_t> offsets, std::vector<int64_t> lengths) {
        return VXGgml_SyncHostBufferRanges(host, offsets.data(), lengths.data(), static_cast<int>(offsets.size()));
    }
    PooledContextHandle ctx_;
};

TEST_F(CacheSyncTest, DeviceCopyComesBackIntoHostMemory) {
    char* host = cached_region();
    // Overwritten after the bind, so a 'd' found in host later can only have come from the device.
    std::memset(host, 'x', kBytes);
    ASSERT_EQ(VXGgml_SyncHostBuffer(host, kBytes), 1) << VXGgml_GetLastError();
    // A wrap is the host memory itself: nothing is copied.
    const char expected = active_device_is_gpu() ? 'd' : 'x';
    EXPECT_EQ(std::string(host, kBytes), std::string(kBytes, expected));
    EXPECT_STREQ(VXGgml_GetLastError(), "");
}

// A size the cached copy does not cover is refused, never reported as done.
TEST_F(CacheSyncTest, OversizedSyncFailsAndCopiesNothing) {
    if (!active_device_is_gpu()) GTEST_SKIP() << "only device copies are synchronised";
    char* host = cached_region();
    std::memset(host, 'x', kBytes);
    // One byte over the 4096 cached is enough to be refused; the exported call must also turn that
    // into 0 and an error text.
    EXPECT_FALSE(sync_cached_buffer_to_host(host, kBytes + 1));
    EXPECT_EQ(VXGgml_SyncHostBuffer(host, kBytes + 1), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Failed to synchronize cached GGML device buffer back to host memory.");
    EXPECT_EQ(std::string(host, kBytes), std::string(kBytes, 'x'));
}

TEST_F(CacheSyncTest, RangesMoveOnlyTheirBytes) {
    if (!active_device_is_gpu()) GTEST_SKIP() << "only device copies are synchronised";
    char* host = cached_region();
    // The device copy becomes 16 'u' followed by 4080 'd'; the later fill with 'x' touches host
    // only.
    std::memset(host, 'u', 16);
    const int64_t up_off[] = {0}, up_len[] = {16};
    ASSERT_EQ(VXGgml_UploadHostBufferRanges(host, up_off, up_len, 1), 1);
    std::memset(host, 'x', kBytes);
    // The first range, [8, 24), straddles the uploaded edge at 16 and brings back eight 'u' and
    // eight 'd'. The empty range at 100 moves nothing, and [200, 204) brings four 'd'.
    ASSERT_EQ(sync_ranges(host, {8, 100, 200}, {16, 0, 4}), 1) << VXGgml_GetLastError();
    std::string expected(kBytes, 'x');
    expected.replace(8, 8, "uuuuuuuu");
    expected.replace(16, 8, "dddddddd");
    expected.replace(200, 4, "dddd");
    EXPECT_EQ(std::string(host, kBytes), expected);
}

TEST_F(CacheSyncTest, RangeChecksFailWithoutCopying) {
    if (!active_device_is_gpu()) GTEST_SKIP() << "only device copies are synchronised";
    char* host = cached_region();
    std::memset(host, 'x', kBytes);
    struct Case {
        const char* what;
        std::vector<int64_t> offsets, lengths;
    };
    // In the first case [0, 8) is valid and [4092, 4100) passes the end at 4096. Copying before
    // all ranges were checked would leave 'd' in the first eight bytes.
    const Case cases[] = {
        {"second range ends past the copy", {0, kBytes - 4}, {8, 8}},
        {"negative offset", {-1}, {4}},
        {"negative length", {4}, {-4}},
        {"offset plus length overflows", {8}, {INT64_MAX}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sync_ranges(host, c.offsets, c.lengths), 0) << c.what;
        EXPECT_STREQ(VXGgml_GetLastError(),
                     "Failed to synchronize a range of a cached GGML device buffer back to host memory.")
            << c.what;
        EXPECT_EQ(std::string(host, kBytes), std::string(kBytes, 'x')) << c.what;
    }
    // Null arrays are refused when the count is positive; with a count of 0 they are accepted, as
    // the next test shows.
    EXPECT_EQ(VXGgml_UploadHostBufferRanges(host, nullptr, nullptr, 1), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Failed to upload a range of host memory into a cached GGML device buffer.");
}

TEST_F(CacheSyncTest, NothingCachedMeansNothingToDo) {
    char* host = region(kBytes);
    EXPECT_EQ(VXGgml_SyncHostBuffer(host, kBytes), 1);
    EXPECT_EQ(VXGgml_SyncHostBufferRanges(host, nullptr, nullptr, 0), 1);
    // Twice the region's size, yet it succeeds: without a cached copy there is no limit to check
    // against, and nothing is read or written.
    const int64_t off[] = {0}, len[] = {kBytes * 2};
    EXPECT_EQ(VXGgml_SyncHostBufferRanges(host, off, len, 1), 1) << "no copy of host exists";
}

}  // namespace
}  // namespace vxg
