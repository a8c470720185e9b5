// The mask cache: contents, eviction of the oldest inserted with its device copy, masks
// held past their eviction, and wide masks that must not share an entry.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ggml.h"
#include "runners/diffusion/diffusion_mask_cache.h"
#include "runners/shared/host_tensor_binder_cached.h"
#include "runtime/memory/cache_pins.h"
#include "testing/cache_fixture.h"

namespace {

using vxg_diffusion::DecodeMask;
using vxg_diffusion::get_decode_mask_cached;

class DiffusionMaskCache : public vxg_test::CacheTest {};

constexpr int kCols = 1024;

// A mask no other test asks for: visible end 2000 + i.
DecodeMask distinct(int i) { return get_decode_mask_cached(2, 2000 + i, 0, 4096); }

size_t mask_bytes(const DecodeMask& m) { return m->size() * sizeof(ggml_fp16_t); }

// Binds m as the decoders do, so that the rank keeps a copy (or wrap) of it.
void bind_as_weight(const DecodeMask& m, int rows, int cols) {
    ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, cols, rows);
    {
        vxg::CachePinScope pins;
        vxg::HostBindContext bc;
        vxg::bind_host_tensor_cached(bc, t, m->data(), mask_bytes(m), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        EXPECT_NE(t->buffer, nullptr);
    }
    ggml_free(ctx);
}

TEST_F(DiffusionMaskCache, RowsSeeExactlyTheVisibleColumns) {
    const struct {
        int rows, hi, lo, cols;
    } cases[] = {{16, 16, 0, 256}, {5, 15, 7, 256}, {3, 259, 0, 512}, {1, 1, 0, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.lo << ".." << c.hi << " of " << c.cols);
        const DecodeMask m = get_decode_mask_cached(c.rows, c.hi, c.lo, c.cols);
        ASSERT_EQ(m->size(), size_t(c.rows) * c.cols);
        for (int r = 0; r < c.rows; ++r)
            for (int k = 0; k < c.cols; ++k) {
                const float v = ggml_fp16_to_fp32((*m)[size_t(r) * c.cols + k]);
                if (k >= c.lo && k < c.hi) {
                    ASSERT_EQ(v, 0.0f) << r << ", " << k;
                } else {
                    ASSERT_TRUE(std::isinf(v) && v < 0) << r << ", " << k;
                }
            }
        EXPECT_EQ(get_decode_mask_cached(c.rows, c.hi, c.lo, c.cols), m) << "a second ask finds the entry";
    }
}

TEST_F(DiffusionMaskCache, TheNinthEvictsTheFirstInsertedWithItsDeviceCopy) {
    DecodeMask first = distinct(0);
    const void* address = first->data();
    bind_as_weight(first, 2, 4096);
    ASSERT_TRUE(cached(address));
    first.reset();
    for (int i = 1; i < 8; ++i) distinct(i);
    // Used again just before: a hit does not move the entry forward.
    EXPECT_EQ(distinct(0)->data(), address);
    EXPECT_EQ(vxg_diffusion::decode_mask_cache_entries(), 8u);
    distinct(8);
    EXPECT_EQ(vxg_diffusion::decode_mask_cache_entries(), 8u);
    EXPECT_FALSE(cached(address)) << "the evicted mask's device copy stays behind";
}

TEST_F(DiffusionMaskCache, AHeldMaskOutlivesItsEviction) {
    DecodeMask held = get_decode_mask_cached(3, 40, 8, kCols);
    for (int i = 10; i < 18; ++i) distinct(i);
    // Evicted now: the holder still reads its own values (an address sanitizer run sees
    // any read of freed memory).
    bind_as_weight(held, 3, kCols);
    const void* address = held->data();
    ASSERT_TRUE(cached(address));
    for (int k = 0; k < kCols; ++k)
        ASSERT_EQ(ggml_fp16_to_fp32((*held)[size_t(2) * kCols + k]) == 0.0f, k >= 8 && k < 40) << k;
    // The device copy made after the eviction goes when the last holder lets go.
    held.reset();
    EXPECT_FALSE(cached(address));
}

TEST_F(DiffusionMaskCache, WideMasksKeepEntriesOfTheirOwn) {
    const DecodeMask narrow = get_decode_mask_cached(1, 16, 0, 256);
    const DecodeMask wide = get_decode_mask_cached(1, 16, 0, 65792);  // the same low 16 bits
    EXPECT_NE(narrow, wide);
    EXPECT_EQ(narrow->size(), 256u);
    EXPECT_EQ(wide->size(), 65792u);
    EXPECT_EQ(get_decode_mask_cached(1, 16, 0, 256), narrow);
}

}  // namespace
