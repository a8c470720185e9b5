// The key/value window registry: capacities, reuse, write-back before a window is given
// up, drops and the row copies between host and device.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "graphops.h"
#include "runners/gptoss/gptoss_kv_windows.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg_gptoss;

// A host cache of rows x heads x head_dim floats whose value tells its head and row.
struct HostCache {
    int heads, rows, dim;
    std::vector<float> data;
    HostCache(int h, int r, int d) : heads(h), rows(r), dim(d), data(size_t(h) * r * d) {
        // Each value is its flat index, so head 1, row 3 of a 3 x 40 x 4 cache starts at (40 + 3)
        // * 4 = 172.
        for (size_t i = 0; i < data.size(); ++i) data[i] = float(i);
    }
    // Windows are keyed by address, so one left behind could be found by a later vector allocated
    // at the same place. The call takes kv_mutex, which the test must have released by then.
    ~HostCache() { VXGgml_GptOssInvalidateKvCache(data.data(), nullptr); }
    float at(int h, int r, int d) const { return data[(size_t(h) * rows + r) * dim + d]; }
};

// Fills the fields that kv_acquire_pair reads; kv_type 0 is ggml's F32, matching the float data.
VXGgmlGptOssLayerDesc layer_of(HostCache& k, HostCache& v, int kv_type = 0) {
    VXGgmlGptOssLayerDesc d{};
    d.size = 504;
    d.k_cache = k.data.data();
    d.v_cache = v.data.data();
    d.head_dim = k.dim;
    d.n_kv_heads = k.heads;
    d.cache_rows = k.rows;
    d.kv_type = kv_type;
    return d;
}

class GptOssKvWindows : public vxg_test::BackendTest {
protected:
    // Starts unlocked so that each test chooses when to hold the mutex. It is not recursive, so a
    // test unlocks before calling an exported function that locks it.
    std::unique_lock<std::mutex> lock_{kv_mutex(), std::defer_lock};
    void lock() { lock_.lock(); }
    void unlock() { lock_.unlock(); }
};

TEST(GptOssKvWindowCapacity, PowersOfTwoFrom1024CappedByTheHostRows) {
    struct Case {
        int64_t needed, max_rows, capacity;
    };
    // 1025 rows need one doubling. 1200 also doubles to 2048 but is cut to the host's 1500, and 64
    // host rows cut even the 1024 minimum.
    for (const Case c : {Case{1, 4096, 1024}, Case{1024, 4096, 1024}, Case{1025, 4096, 2048}, Case{1200, 1500, 1500},
                         Case{3000, 1 << 20, 4096}, Case{10, 64, 64}})
        EXPECT_EQ(kv_window_capacity(c.needed, c.max_rows), c.capacity) << c.needed << " of " << c.max_rows;
}

TEST_F(GptOssKvWindows, ReuseKeepsValidRowsAndTooManyRowsDropsBoth) {
    HostCache k(2, 64, 8), v(2, 64, 8);
    auto d = layer_of(k, v);
    lock();
    KvWindow *kw, *vw;
    ASSERT_TRUE(kv_acquire_pair(d, 10, kw, vw));
    EXPECT_EQ(kw->capacity, 64);
    kw->valid_rows = 7;
    KvWindow *kw2, *vw2;
    ASSERT_TRUE(kv_acquire_pair(d, 5, kw2, vw2));
    EXPECT_EQ(kw2, kw);
    // The smaller request returns the same window without resetting its row count.
    EXPECT_EQ(kw2->valid_rows, 7);
    // 65 rows exceed the host's 64: acquiring the key window drops the old one and refuses, and
    // the pair then drops the value window too.
    EXPECT_FALSE(kv_acquire_pair(d, 65, kw2, vw2));
    EXPECT_EQ(kw2, nullptr);
    EXPECT_EQ(kv_find(d.k_cache), nullptr);
    EXPECT_EQ(kv_find(d.v_cache), nullptr);
    unlock();
}

TEST_F(GptOssKvWindows, UploadAndDownloadMoveWholeRowsPerHead) {
    HostCache k(3, 40, 4), v(3, 40, 4);
    auto d = layer_of(k, v);
    lock();
    KvWindow *kw, *vw;
    ASSERT_TRUE(kv_acquire_pair(d, 20, kw, vw));
    // Only rows 2 to 8 are uploaded; the others should read back as the zeros set at allocation.
    kv_upload(kw, k.data.data(), k.rows, 2, 9);
    std::vector<float> back(k.data.size(), -1.0f);
    kv_download(kw, back.data(), k.rows, 1000);  // clamped to the capacity (40)
    for (int h = 0; h < 3; ++h)
        for (int r = 0; r < 40; ++r)
            for (int e = 0; e < 4; ++e)
                ASSERT_EQ(back[(size_t(h) * 40 + r) * 4 + e], r >= 2 && r < 9 ? k.at(h, r, e) : 0.0f)
                    << h << " " << r;
    // Host rows of another stride: head h lands at h x 10 rows.
    std::vector<float> narrow(3 * 10 * 4, -1.0f);
    kv_download(kw, narrow.data(), 10, 5);
    // With a stride of 10, head 1's row 3 lands at host row 13 and must hold 172, the value from
    // row 43 of the source. Row 5 is past the five rows requested and keeps its -1.
    EXPECT_EQ(narrow[(10 + 3) * 4], k.at(1, 3, 0));
    EXPECT_EQ(narrow[(10 + 5) * 4], -1.0f);
    unlock();
}

// Device rows that the host lacks are saved before a window is given up, whatever the
// reason; an explicit drop forgets them.
TEST_F(GptOssKvWindows, GivingUpAWindowWritesItsRowsBack) {
    HostCache k(2, 64, 8), v(2, 64, 8);
    auto d = layer_of(k, v);
    std::vector<float> device_rows(size_t(2) * 64 * 8, 5.0f);
    struct Case {
        const char* what;
        void (*change)(VXGgmlGptOssLayerDesc&);
        int64_t rows;
    };
    // The first two changes make the existing window unfit; the last asks for more rows than the
    // host has, so no replacement is made.
    const Case cases[] = {
        {"type", [](VXGgmlGptOssLayerDesc& l) { l.kv_type = 1; }, 4},
        {"head size", [](VXGgmlGptOssLayerDesc& l) { l.head_dim = 4; }, 4},
        {"too many rows", [](VXGgmlGptOssLayerDesc&) {}, 100},
    };
    for (const Case& c : cases) {
        // Starting from zeros, a 5 in the host buffer can only have come from the window.
        std::fill(k.data.begin(), k.data.end(), 0.0f);
        lock();
        KvWindow *kw, *vw;
        ASSERT_TRUE(kv_acquire_pair(d, 4, kw, vw));
        kv_upload(kw, device_rows.data(), 64, 0, 3);
        // Uploading does not mark rows as valid, and the write-back copies only valid ones, so row
        // 3 must stay 0 below.
        kw->valid_rows = 3;
        auto changed = d;
        c.change(changed);
        // The result is ignored because the last case is meant to fail; what counts is what
        // reached the host buffer.
        kv_acquire_pair(changed, c.rows, kw, vw);
        // Discards any replacement window so that the next case starts with new ones.
        kv_drop_pair_locked(d.k_cache, d.v_cache);
        unlock();
        for (int h = 0; h < 2; ++h)
            for (int r = 0; r < 4; ++r) EXPECT_EQ(k.at(h, r, 0), r < 3 ? 5.0f : 0.0f) << c.what << " row " << r;
    }
    std::fill(k.data.begin(), k.data.end(), 0.0f);
    lock();
    KvWindow *kw, *vw;
    ASSERT_TRUE(kv_acquire_pair(d, 4, kw, vw));
    kv_upload(kw, device_rows.data(), 64, 0, 3);
    kw->valid_rows = 3;
    unlock();
    // The same three valid rows are now dropped explicitly, so the host must keep its zeros.
    VXGgml_GptOssInvalidateKvCache(d.k_cache, nullptr);
    EXPECT_EQ(k.at(0, 0, 0), 0.0f);
}

TEST_F(GptOssKvWindows, InvalidateOneBufferOrAll) {
    HostCache k(1, 32, 4), v(1, 32, 4), k2(1, 32, 4), v2(1, 32, 4);
    auto a = layer_of(k, v), b = layer_of(k2, v2);
    KvWindow *w1, *w2;
    {
        std::lock_guard<std::mutex> g(kv_mutex());
        ASSERT_TRUE(kv_acquire_pair(a, 1, w1, w2));
        ASSERT_TRUE(kv_acquire_pair(b, 1, w1, w2));
    }
    // The null second argument leaves this layer's value window in place, along with the other
    // layer's.
    VXGgml_GptOssInvalidateKvCache(a.k_cache, nullptr);
    {
        std::lock_guard<std::mutex> g(kv_mutex());
        EXPECT_EQ(kv_find(a.k_cache), nullptr);
        EXPECT_NE(kv_find(a.v_cache), nullptr);
        EXPECT_NE(kv_find(b.k_cache), nullptr);
    }
    VXGgml_GptOssInvalidateKvCache(nullptr, nullptr);
    // Declared after the caches, this guard is released before their destructors take the same
    // mutex.
    std::lock_guard<std::mutex> g(kv_mutex());
    EXPECT_TRUE(g_kv_windows.empty());
}

TEST_F(GptOssKvWindows, SyncWithoutWindowsLeavesTheLastErrorAlone) {
    HostCache k(1, 32, 4), v(1, 32, 4);
    // Something earlier failed on this thread.
    EXPECT_EQ(VXGgml_GptOssModelDecode(nullptr, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr), 0);
    // Keeps the earlier failure's message to show that a sync without windows neither clears nor
    // replaces it.
    const std::string before = VXGgml_GetLastError();
    EXPECT_EQ(VXGgml_GptOssSyncKvCacheToHost(k.data.data(), v.data.data(), 32, 32), 0);
    EXPECT_EQ(VXGgml_GetLastError(), before);

    auto d = layer_of(k, v);
    {
        std::lock_guard<std::mutex> g(kv_mutex());
        KvWindow *kw, *vw;
        ASSERT_TRUE(kv_acquire_pair(d, 1, kw, vw));
    }
    // 33 rows per head exceed the 32 the windows mirror, so this 0 does come with a message.
    EXPECT_EQ(VXGgml_GptOssSyncKvCacheToHost(k.data.data(), v.data.data(), 33, 32), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "GPT-OSS KV host sync: host row count exceeds the KV cache.");
    // The windows have no valid rows, so nothing is copied, yet the call succeeds and clears the
    // message.
    EXPECT_EQ(VXGgml_GptOssSyncKvCacheToHost(k.data.data(), v.data.data(), 32, 32), 1);
    EXPECT_STREQ(VXGgml_GetLastError(), "");
}

}  // namespace
