// The stand-in's kept buffer pages and its choice of one thread for tiny graphs.
#include "platform/standin_page_pool.h"

#include <gtest/gtest.h>

#if defined(__linux__)

#include <memory>

#include "ggml.h"
#include "platform/metal_standin_internal.h"

namespace {

using vxg::platform::standin::PagePool;

constexpr bool kKeeps = PagePool::kKeepsFreed;
constexpr size_t kPage = 4096;

TEST(StandinPagePool, ReusesAFreedBlockOfAFittingSize) {
    if (!kKeeps) GTEST_SKIP() << "freed memory stays poisoned under AddressSanitizer";
    // A pool of its own rather than instance(), so kept_bytes() counts this test's blocks alone.
    PagePool pool;
    size_t cap = 0;
    void* a = pool.take(16 * kPage, &cap);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cap, 16 * kPage);
    pool.give(a, cap);
    EXPECT_EQ(pool.kept_bytes(), 16 * kPage);

    struct Case {
        size_t bytes;
        bool reused;
    };
    // The first kept block has 16 pages, so requests of 8 to 16 pages reuse it; 7 is less than
    // half of 16 and 17 exceeds it, so both get fresh memory.
    const Case cases[] = {{16 * kPage, true}, {9 * kPage, true}, {8 * kPage, true}, {7 * kPage, false}, {17 * kPage, false}};
    for (const Case& c : cases) {
        size_t got = 0;
        void* p = pool.take(c.bytes, &got);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p == a, c.reused) << c.bytes / kPage << " pages";
        EXPECT_GE(got, c.bytes);
        // got is the block's full capacity, 16 pages even when 9 were asked for, so the pool
        // records the true size again.
        pool.give(p, got);
        if (!c.reused) {
            // Put the original block back in front for the next case.
            size_t again = 0;
            pool.give(pool.take(16 * kPage, &again), again);
        }
    }
    pool.clear();
    EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(StandinPagePool, KeepsAtMostItsCapAndNoHugeBlocks) {
    if (!kKeeps) GTEST_SKIP() << "freed memory stays poisoned under AddressSanitizer";
    PagePool pool;
    size_t cap = 0;
    // One page above the largest block that is kept, so give() frees it at once.
    void* huge = pool.take(PagePool::kMaxBlock + kPage, &cap);
    ASSERT_NE(huge, nullptr);
    pool.give(huge, cap);
    EXPECT_EQ(pool.kept_bytes(), 0u);

    const size_t block = PagePool::kMaxBlock;
    // 256 / 64 + 2 = 6 blocks, two more than the pool may keep.
    const size_t n = PagePool::kMaxKept / block + 2;
    std::vector<std::pair<void*, size_t>> blocks;
    // All blocks are taken before any is given back; otherwise take() would return the same block
    // each time.
    for (size_t i = 0; i < n; ++i) {
        void* p = pool.take(block, &cap);
        ASSERT_NE(p, nullptr);
        blocks.emplace_back(p, cap);
    }
    // The fifth and sixth give() each push the total to 320 MiB and evict the oldest block,
    // leaving 256.
    for (auto& b : blocks) pool.give(b.first, b.second);
    EXPECT_LE(pool.kept_bytes(), PagePool::kMaxKept);
    // The newest blocks are the ones kept.
    void* p = pool.take(block, &cap);
    EXPECT_EQ(p, blocks.back().first);
    pool.give(p, cap);
    pool.clear();
}

struct CtxDeleter {
    void operator()(ggml_context* c) const { ggml_free(c); }
};

TEST(StandinTinyGraph, WorkDecidesTheThreadChoice) {
    // The last argument, no_alloc, is true: the tensors have shapes but no data, which is enough
    // because graph_is_tiny never computes the graph.
    std::unique_ptr<ggml_context, CtxDeleter> ctx(ggml_init({size_t(16) << 20, nullptr, true}));
    ggml_context* c = ctx.get();
    auto graph_of = [&](ggml_tensor* out) {
        ggml_cgraph* g = ggml_new_graph(c);
        ggml_build_forward_expand(g, out);
        return g;
    };
    ggml_tensor* v64 = ggml_new_tensor_1d(c, GGML_TYPE_F32, 64);
    ggml_tensor* v64k = ggml_new_tensor_1d(c, GGML_TYPE_F32, 65536);
    ggml_tensor* w = ggml_new_tensor_2d(c, GGML_TYPE_F32, 1024, 1024);
    ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, 1024, 1);
    ggml_tensor* ws = ggml_new_tensor_2d(c, GGML_TYPE_F32, 64, 64);
    ggml_tensor* xs = ggml_new_tensor_2d(c, GGML_TYPE_F32, 64, 4);
    ggml_tensor* q = ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 1, 32);
    ggml_tensor* k = ggml_new_tensor_3d(c, GGML_TYPE_F16, 64, 512, 8);
    struct Case {
        const char* name;
        ggml_tensor* out;
        bool tiny;
    };
    // By node_work the cases come to 128, 131072, 1048576, 16384 and about 1.58 million, so they
    // expect the limit above 16384 and no higher than 131072. The query case adds 2048 query
    // elements times 512 keys to its tensor sizes.
    const Case cases[] = {
        {"neg of 64", ggml_neg(c, v64), true},
        {"neg of 65536", ggml_neg(c, v64k), false},
        {"matrix-vector 1024x1024", ggml_mul_mat(c, w, x), false},
        {"4 rows through 64x64", ggml_mul_mat(c, ws, xs), true},
        {"one query over 512 keys", ggml_flash_attn_ext(c, q, k, k, nullptr, 0.125f, 0.0f, 0.0f), false},
    };
    for (const Case& cs : cases) EXPECT_EQ(vxg::platform::standin::graph_is_tiny(graph_of(cs.out)), cs.tiny) << cs.name;
}

}  // namespace

#endif  // __linux__
