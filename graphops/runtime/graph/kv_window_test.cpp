// Key/value cache windows against a naive gather of rows (start + i) mod capacity.
#include "runtime/graph/kv_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

// Small enough to check by hand: a head's block is 8 rows of 4 values, so head 1 starts at value
// 32 of 64.
constexpr int kHeadDim = 4;
constexpr int kCapacity = 8;
constexpr int kHeads = 2;

class KvWindowTest : public vxg_test::BackendTest {};

// Runs each window through a real graph on the active backend and compares the result with rows
// picked from the downloaded cache by index arithmetic alone.
TEST_F(KvWindowTest, WindowMatchesTheRowsItNamesWrappingOrNot) {
    // Starts outside 0 to 7 are reduced modulo 8 first. 13 becomes 5, so 8 rows wrap as 5, 6, 7
    // and then 0 to 4; -10 becomes 6, and its 2 rows end exactly at the block's edge without
    // wrapping.
    const struct {
        int32_t start, n_rows;
        bool wraps;
    } windows[] = {{0, 8, false}, {2, 3, false}, {5, 3, false}, {-1, 3, true},
                   {6, 5, true},  {13, 8, true}, {-9, 2, true}, {-10, 2, false}, {7, 1, false}};
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (const auto& w : windows) {
            SCOPED_TRACE(testing::Message() << ggml_type_name(type) << " start " << w.start << " rows " << w.n_rows);
            auto ctx = vxg_test::make_graph_context();
            ggml_tensor* cache = ggml_new_tensor_3d(ctx.get(), type, kHeadDim, kCapacity, kHeads);
            ggml_tensor* win = vxg::view_kv_cache_window(ctx.get(), cache, kHeadDim, kCapacity, kHeads, w.start,
                                                         w.n_rows, type, 1, 0);
            ASSERT_NE(win, nullptr);
            // The type shows which path was taken: an unwrapped window keeps the cache's type,
            // joined parts become F32. With an F32 cache both give F32, so only the F16 round
            // tells them apart.
            EXPECT_EQ(win->type, w.wraps ? GGML_TYPE_F32 : type);
            EXPECT_EQ(win->ne[0], kHeadDim);
            EXPECT_EQ(win->ne[1], w.n_rows);
            EXPECT_EQ(win->ne[2], kHeads);
            // An unwrapped window may be a view with gaps between its heads; ggml_cont packs the
            // rows, as the index formula below expects.
            ggml_tensor* out = ggml_cont(ctx.get(), win);
            ggml_cgraph* g = ggml_new_graph(ctx.get());
            ggml_build_forward_expand(g, out);
            // Allocates the tensors made so far in the context, so it comes after the graph is
            // built and before the upload, which needs the cache to have memory.
            vxg::BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx.get(), vxg::active_backend()));
            const auto values = vxg_test::seeded_values(kHeadDim * kCapacity * kHeads, 8);
            vxg_test::upload_values(cache, values);
            ASSERT_EQ(vxg::graph_compute_checked(vxg::active_backend(), g), GGML_STATUS_SUCCESS);
            // The expected values are read back from the cache, not taken from the uploaded list,
            // so rounding to F16 affects both sides alike and exact equality can be asked for.
            const auto cached = vxg_test::download_values(cache);
            const auto got = vxg_test::download_values(out);
            for (int h = 0; h < kHeads; ++h) {
                for (int i = 0; i < w.n_rows; ++i) {
                    // The C++ remainder keeps the sign of its left operand, hence the second step:
                    // start -1 with i 0 gives -1, then 7.
                    const int row = ((w.start + i) % kCapacity + kCapacity) % kCapacity;
                    // Output blocks are n_rows long, cache blocks kCapacity long. With start 6 and
                    // 5 rows, head 1 and i 2 name row 0, so output value 28 is compared with cache
                    // value 32.
                    for (int d = 0; d < kHeadDim; ++d)
                        EXPECT_EQ(got[(h * w.n_rows + i) * kHeadDim + d], cached[(h * kCapacity + row) * kHeadDim + d])
                            << "head " << h << " row " << i;
                }
            }
        }
    }
}

// Builds tensors but runs no graph, so it does without the backend fixture.
TEST(KvWindowShapeTest, RefusesWindowsThatDoNotDescribeTheCache) {
    auto ctx = vxg_test::make_graph_context();
    ggml_tensor* cache = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, kHeadDim, kCapacity, kHeads);
    // Each case spoils one argument of a valid request. Doubling the capacity, for example, asks
    // for 256 bytes of a cache that has 128.
    const struct {
        const char* what;
        ggml_tensor* cache;
        int32_t head_dim, capacity, heads, n_rows;
        ggml_type type;
    } cases[] = {
        {"more rows than the cache holds", cache, kHeadDim, kCapacity, kHeads, kCapacity + 1, GGML_TYPE_F16},
        {"no rows", cache, kHeadDim, kCapacity, kHeads, 0, GGML_TYPE_F16},
        {"no cache", nullptr, kHeadDim, kCapacity, kHeads, 2, GGML_TYPE_F16},
        {"zero head_dim", cache, 0, kCapacity, kHeads, 2, GGML_TYPE_F16},
        {"zero capacity", cache, kHeadDim, 0, kHeads, 2, GGML_TYPE_F16},
        {"zero heads", cache, kHeadDim, kCapacity, 0, 2, GGML_TYPE_F16},
        {"cache smaller than its blocks", cache, kHeadDim, kCapacity * 2, kHeads, 2, GGML_TYPE_F16},
        {"more heads than stored", cache, kHeadDim, kCapacity, kHeads + 1, 2, GGML_TYPE_F16},
        {"rows of another type", cache, kHeadDim, kCapacity, kHeads, 2, GGML_TYPE_F32},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vxg::view_kv_cache_window(ctx.get(), c.cache, c.head_dim, c.capacity, c.heads, 0, c.n_rows, c.type, 1, 0),
                  nullptr)
            << c.what;
    }
    // Q8_0 rows hold whole blocks of 32 values.
    ggml_tensor* q8 = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_Q8_0, 32, kCapacity, kHeads);
    // A head_dim of 16 is half a block, so the request is refused before the cache's size is
    // compared.
    EXPECT_EQ(vxg::view_kv_cache_window(ctx.get(), q8, 16, kCapacity, kHeads, 0, 2, GGML_TYPE_Q8_0, 1, 0), nullptr);
    EXPECT_EQ(vxg::view_kv_cache_window(nullptr, cache, kHeadDim, kCapacity, kHeads, 0, 2, GGML_TYPE_F16, 1, 0), nullptr);
}

// The expected copies also depend on VX_KV_FATTN_COPY not being switched off in the environment.
TEST(KvWindowShapeTest, OnlyTheCudaTypeCopiesQualifyingF16Windows) {
    // The first case meets each condition, and the false ones break one apiece: 500 is no multiple
    // of 256, 320 divides by 64 but exceeds 256, and 512 rows from 0 with capacity 512 are the
    // entire cache.
    const struct {
        int backend;
        int32_t head_dim, capacity, s, n_rows;
        ggml_type type;
        int32_t allow_copy;
        bool copies;
    } cases[] = {
        {vxg::kBackendCuda, 128, 4096, 0, 512, GGML_TYPE_F16, 1, true},
        {vxg::kBackendCuda, 192, 4096, 0, 512, GGML_TYPE_F16, 1, false},
        {vxg::kBackendCuda, 128, 4096, 0, 500, GGML_TYPE_F16, 1, false},
        {vxg::kBackendCuda, 128, 512, 0, 512, GGML_TYPE_F16, 1, false},
        {vxg::kBackendCuda, 128, 4096, 256, 3840, GGML_TYPE_F16, 1, true},
        {vxg::kBackendCuda, 128, 4096, 0, 512, GGML_TYPE_F32, 1, false},
        {vxg::kBackendCuda, 128, 4096, 0, 512, GGML_TYPE_F16, 0, false},
        {vxg::kBackendCuda, 320, 4096, 0, 512, GGML_TYPE_F16, 1, false},
        {vxg::kBackendMetal, 128, 4096, 0, 512, GGML_TYPE_F16, 1, false},
        {vxg::kBackendCpu, 128, 4096, 0, 512, GGML_TYPE_F16, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vxg::kv_window_wants_copy(c.backend, c.head_dim, c.capacity, c.s, c.n_rows, c.type, c.allow_copy),
                  c.copies)
            << c.backend << " " << c.head_dim << " " << c.n_rows << " " << c.capacity;
}

}  // namespace
