// Every binder of the runners takes at most its tensor's bytes of caller memory, whatever
// count the caller names: the rank's cache entry and each queued upload stay within the
// tensor.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>

#include "ggml.h"
#include "runners/shared/arena_weight_binder.h"
#include "runners/shared/cached_host_binder.h"
#include "runners/shared/host_tensor_binder.h"
#include "runners/shared/host_tensor_binder_cached.h"
#include "runtime/memory/cache_pins.h"
#include "testing/cache_fixture.h"

namespace {

class HostTensorBinder : public vxg_test::CacheTest {
protected:
    // The byte count of the rank's cache entry for host; 0 when there is none.
    static uint64_t cached_bytes(const void* host) {
        // The map is shared by the rank and keyed by host address, so it is read under its mutex.
        std::lock_guard<std::mutex> lock(rank().cache_mutex);
        const auto it = rank().host_buffers.find(host);
        return it == rank().host_buffers.end() ? 0 : it->second.host_bytes;
    }
};

using Bind = std::function<void(vxg::HostBindContext&, ggml_tensor*, const void*, size_t)>;

// Runs every binder against every count. The binders share one signature through Bind, so a new
// one is covered by adding a row to the table.
TEST_F(HostTensorBinder, ACountPastTheTensorReachesNoCacheOrUploadPastIt) {
    constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
    const struct {
        const char* binder;
        Bind bind;
    } binders[] = {
        {"plain, cacheable", [](auto& bc, auto* t, auto* h, size_t n) { vxg::bind_host_tensor(bc, t, h, n, true, kWeights); }},
        {"plain, the call's own", [](auto& bc, auto* t, auto* h, size_t n) { vxg::bind_host_tensor(bc, t, h, n, false, kWeights); }},
        {"written cache", [](auto& bc, auto* t, auto* h, size_t n) { vxg::bind_written_cache(bc, t, h, n); }},
        {"cached", [](auto& bc, auto* t, auto* h, size_t n) { vxg::bind_host_tensor_cached(bc, t, h, n, kWeights); }},
        {"try cached", [](auto& bc, auto* t, auto* h, size_t n) {
             vxg::bind_host_tensor_try_cached(bc, vxg::kCachedBindThreshold, t, h, n, kWeights);
         }},
        {"arena weight", [](auto& bc, auto* t, auto* h, size_t n) { vxg::bind_arena_weight(bc, t, h, n); }},
    };
    // The huge counts would show a missing clamp at once, while one page more is a size a padded
    // buffer could really have. The 2 KiB row checks the order of steps: SIZE_MAX must be cut to
    // 2048 before it is compared with the 4096-byte limit, or the plain binder would take the
    // large-region way.
    const struct {
        const char* what;
        int64_t floats;
        size_t bytes;
    } counts[] = {
        {"16 KiB tensor, all ones", 4096, SIZE_MAX},
        {"16 KiB tensor, 2^63", 4096, size_t(1) << 63},
        {"16 KiB tensor, one page more", 4096, 16384 + 4096},
        {"2 KiB tensor, all ones", 512, SIZE_MAX},
    };
    for (const auto& b : binders)
        for (const auto& c : counts) {
            SCOPED_TRACE(std::string(b.binder) + ", " + c.what);
            // Done for each pair, so that an entry left by one binder is not measured as the work
            // of the next.
            reset();
            const size_t need = size_t(c.floats) * sizeof(float);
            // The region is one page longer than the tensor, so the count of one page more names
            // memory that exists. Only the checks below can then tell that too much was taken.
            char* host = region(need + 4096);
            std::memset(host, 0, need + 4096);
            ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
            ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.floats);
            {
                // This block ends before the tensor's context is freed, so the bindings and pins
                // go first.
                vxg::CachePinScope pins;
                vxg::HostBindContext bc;
                b.bind(bc, t, host, c.bytes);
                // Rules out a binder that meets the limits below by doing nothing.
                EXPECT_TRUE(t->buffer || !bc.uploads.empty()) << "neither bound nor queued";
                for (const vxg::HostUpload& u : bc.uploads) EXPECT_LE(u.bytes, need);
                for (const vxg::HostUpload& u : bc.write_backs) EXPECT_LE(u.bytes, need);
                // Holds trivially with 0 when the binder made no cache entry, as for a queued
                // upload.
                EXPECT_LE(cached_bytes(host), need);
            }
            ggml_free(ctx);
        }
}

}  // namespace
