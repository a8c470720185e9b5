// The arena weight binder's ways by region size: a cached copy or wrap from 4096 bytes
// (its bytes queued only while the copy is new), an upload below, nothing for null inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "ggml.h"
#include "runners/shared/arena_weight_binder.h"
#include "runtime/memory/cache_pins.h"
#include "testing/test_backend.h"

namespace {

class ArenaWeightBinder : public vxg_test::BackendTest {};

struct Outcome {
    bool bound, queued;
};

Outcome bind_once(const void* host, int64_t n) {
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    vxg::bind_arena_weight(bc, t, host, size_t(n) * sizeof(float));
    const Outcome o{t->buffer != nullptr, bc.uploads.size() == 1 && bc.uploads[0].tensor == t};
    ggml_free(ctx);
    return o;
}

TEST_F(ArenaWeightBinder, RegionsTakeTheirWayBySize) {
    const struct {
        const char* what;
        int64_t floats;
        bool cached;
    } cases[] = {
        {"2 KiB norm", 512, false},
        {"4 KiB weight", 1024, true},
        {"64 KiB weight", 16384, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Page-aligned, so that the CPU device may read it in place.
        const size_t bytes = (size_t(c.floats) * sizeof(float) + 4095) / 4096 * 4096;
        std::unique_ptr<float, decltype(&std::free)> host(static_cast<float*>(std::aligned_alloc(4096, bytes)),
                                                          &std::free);
        for (int64_t i = 0; i < c.floats; ++i) host.get()[i] = 0.25f;
        const Outcome first = bind_once(host.get(), c.floats);
        const Outcome second = bind_once(host.get(), c.floats);
        EXPECT_EQ(first.bound, c.cached);
        EXPECT_EQ(second.bound, c.cached);
        EXPECT_TRUE(c.cached || first.queued);
        // A copy filled once is not queued again.
        EXPECT_EQ(second.queued, !c.cached);
    }
}

TEST_F(ArenaWeightBinder, NullTensorOrHostBindsNothing) {
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2048);
    std::vector<float> host(2048, 1.0f);
    vxg::HostBindContext bc;
    vxg::bind_arena_weight(bc, nullptr, host.data(), 8192);
    vxg::bind_arena_weight(bc, t, nullptr, 8192);
    EXPECT_TRUE(bc.uploads.empty());
    EXPECT_EQ(t->buffer, nullptr);
    ggml_free(ctx);
}

}  // namespace
