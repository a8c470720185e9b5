#include "runtime/core/ggml_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/core/handles.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { ggml_pool::drain_for_tests(); }
    void TearDown() override { ggml_pool::drain_for_tests(); }

    static void push_free(uint64_t bytes) { ggml_pool::release({std::malloc(bytes), bytes}); }
    static std::vector<uint64_t> free_sizes() {
        std::vector<uint64_t> out;
        for (auto& e : ggml_pool::free_list_snapshot()) out.push_back(e.size);
        return out;
    }
};

TEST_F(PoolTest, ZeroSizeAcquireTouchesNothing) {
    push_free(32 * kMiB);
    ggml_pool::PoolEntry e = ggml_pool::acquire(0);
    EXPECT_EQ(e.ptr, nullptr);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(free_sizes().size(), 1u);
}

TEST_F(PoolTest, FirstFitInListOrder) {
    push_free(64 * kMiB);
    push_free(32 * kMiB);
    ggml_pool::PoolEntry e = ggml_pool::acquire(1 * kMiB);
    EXPECT_EQ(e.size, 64 * kMiB);
    EXPECT_EQ(free_sizes(), std::vector<uint64_t>{32 * kMiB});
    ggml_pool::release(e);
    // Released blocks go to the back: the list behaves as a queue.
    EXPECT_EQ(free_sizes(), (std::vector<uint64_t>{32 * kMiB, 64 * kMiB}));
}

TEST_F(PoolTest, LargeRequestGetsExactSizeAndIsKept) {
    push_free(32 * kMiB);
    ggml_pool::PoolEntry e = ggml_pool::acquire(40 * kMiB);
    ASSERT_NE(e.ptr, nullptr);
    EXPECT_EQ(e.size, 40 * kMiB);
    ggml_pool::release(e);
    EXPECT_EQ(free_sizes(), (std::vector<uint64_t>{32 * kMiB, 40 * kMiB}));
}

TEST_F(PoolTest, NewBlockWhenNoneFitsIsStandardSize) {
    ggml_pool::PoolEntry e = ggml_pool::acquire(100);
    EXPECT_EQ(e.size, ggml_pool::kBlockBytes);
    ggml_pool::release(e);
}

TEST_F(PoolTest, ReleaseBeyondThirtyTwoFreesTheBlock) {
    for (int i = 0; i < 32; ++i) push_free(1024);
    push_free(2048);
    auto sizes = free_sizes();
    EXPECT_EQ(sizes.size(), 32u);
    for (auto s : sizes) EXPECT_EQ(s, 1024u);
    ggml_pool::release({nullptr, 5});  // ignored
    EXPECT_EQ(free_sizes().size(), 32u);
}

TEST_F(PoolTest, InitialPoolTopsUpToEight) {
    struct Case {
        int before;
        size_t after;
    };
    for (Case c : {Case{5, 8}, Case{9, 9}, Case{0, 8}}) {
        ggml_pool::drain_for_tests();
        for (int i = 0; i < c.before; ++i) push_free(32 * kMiB);
        ggml_pool::ensure_initial_pool();
        EXPECT_EQ(free_sizes().size(), c.after) << "starting with " << c.before;
    }
}

TEST_F(PoolTest, PooledContextInitAndRelease) {
    vxg::PooledContextHandle h;
    EXPECT_FALSE(h.init(0));
    EXPECT_FALSE(h);
    EXPECT_EQ(h.block(), nullptr);

    ASSERT_TRUE(h.init(1024));
    EXPECT_TRUE(h);
    EXPECT_EQ(h.block_size(), ggml_pool::kBlockBytes);
    // Contexts carry metadata only.
    ggml_tensor* t = ggml_new_tensor_1d(h.get(), GGML_TYPE_F32, 1 << 20);
    EXPECT_EQ(t->data, nullptr);
    void* block = h.block();
    h.reset();
    auto list = ggml_pool::free_list_snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ptr, block);
}

TEST_F(PoolTest, MoveAssignmentReturnsTheOldBlock) {
    vxg::PooledContextHandle a, b;
    ASSERT_TRUE(a.init(16));
    ASSERT_TRUE(b.init(16));
    void* old_a = a.block();
    void* b_block = b.block();
    a = std::move(b);
    EXPECT_EQ(a.block(), b_block);
    EXPECT_FALSE(b);
    auto list = ggml_pool::free_list_snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ptr, old_a);
    auto& self = a;
    a = std::move(self);
    EXPECT_EQ(a.block(), b_block);
}

TEST_F(PoolTest, HandleReleasesWhenAnExceptionPasses) {
    try {
        vxg::PooledContextHandle h;
        ASSERT_TRUE(h.init(16));
        throw std::runtime_error("graph build failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ggml_pool::free_list_snapshot().size(), 1u);
}

}  // namespace
