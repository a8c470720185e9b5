// Prefix key/value caches: an extracted prefix read back by later steps equals a full run,
// in every storage type; declines, eviction, re-creation and release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "graphops.h"
#include "runtime/core/runtime_state.h"
#include "testing/fake_backend.h"
#include "testing/gptoss_model.h"
#include "testing/graph_test_util.h"
#include "testing/qwen_image21_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Qi21Model;
using vxg_test::Qi21Spec;

// These tests drive the forward export with a descriptor whose cache key is the address of a local
// int, and read its return code to learn which path ran: 1 full, 2 extract, 3 cached, 4 declined.
// Outputs are then compared with a double reference, after the buffer has been poisoned so that
// stale numbers cannot pass. Caches and environment variables outlive a test, so the fixture's
// teardown resets both; a later key could otherwise land on an address that still has a cache.
class QwenImage21Cache : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        unsetenv("VX_QWEN21_FLASH");
        unsetenv("VX_QWEN21_PREFIX_CACHE_MAX_MIB");
        VXGgml_QwenImage21ResetForwardCache();
        VXGgml_QwenImage21ReleasePrefixCaches();
        BackendTest::TearDown();
    }

    // A later denoising step: new target rows and target conditioning; the prefix rows
    // and timestep row 1 stay.
    static void next_target(Qi21Model& m, uint32_t seed) {
        // Values are overwritten in place, so a descriptor taken before the call still points at
        // the right rows. Only the last segment's image rows and the first 256 timestep values
        // change; had a prefix row changed too, the cached keys and values would no longer
        // describe the input.
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const VXGQi21Segment& t = m.spec().segments.back();
        const int c = m.spec().channels;
        for (int i = t.source_offset * c; i < (t.source_offset + t.end - t.start) * c; ++i) m.image[size_t(i)] = u(rng);
        for (int i = 0; i < 256; ++i) m.timestep[size_t(i)] = u(rng);
    }

    // The query returns 1 for an unknown key as well and leaves the record zeroed, so state 0
    // means either no cache or one that was never filled.
    static VXGQi21PrefixCacheInfo info(const void* key) {
        VXGQi21PrefixCacheInfo out;
        EXPECT_EQ(VXGgml_QwenImage21GetPrefixCacheInfo(key, &out), 1);
        return out;
    }

    // The attention of the Metal stand-in reads F16 keys and values whatever the cache holds.
    // F32 through two layers, 1e-4; F16 keys or values (4.9e-4 relative), 4x; Q8_0 values
    // (1/254 of a block's largest), 5x.
    static double tolerance(int cache_type) {
        if (cache_type >= 3) return 2e-2;
        if (cache_type == 2 || vxg_test::backend_type() == 1) return 2e-3;
        return 1e-4;
    }
};

TEST_F(QwenImage21Cache, ExtractThenCachedEqualsAFullRunInEveryStorageType) {
    for (int type = 0; type <= 4; ++type) {
        SCOPED_TRACE(type);
        Qi21Model m(vxg_test::qi21_wide_spec(), 21);
        int key = 0;
        VXGQi21Desc d = m.desc();
        d.cache_key = &key;
        d.cache_type = type;
        m.poison_output();
        ASSERT_EQ(VXGgml_QwenImage21Forward(&d), 2) << VXGgml_GetLastError();
        // The extracting step is held to the F32 bound whatever the storage type, since its own
        // result must not suffer from the rounding of what it stores.
        EXPECT_LT(vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(d)), tolerance(0));

        const VXGQi21PrefixCacheInfo got = info(&key);
        EXPECT_EQ(got.state, 1);
        EXPECT_EQ(got.prefix, d.prefix);
        if (type == 3) EXPECT_EQ(got.k_type, GGML_TYPE_Q8_0);
        if (type >= 3) EXPECT_EQ(got.v_type, GGML_TYPE_Q8_0);
        if (type == 1) EXPECT_EQ(got.k_type, GGML_TYPE_F32);
        if (type == 2) EXPECT_EQ(got.v_type, GGML_TYPE_F16);
        // One token of one head takes one row of keys and one of values. With a head_dim of 64,
        // for example, F32 needs 256 + 256 bytes and Q8_0 needs 68 + 68.
        const int64_t rows = int64_t(ggml_row_size(ggml_type(got.k_type), d.head_dim) +
                                     ggml_row_size(ggml_type(got.v_type), d.head_dim));
        EXPECT_EQ(got.bytes, rows * d.heads * d.prefix * d.layer_count);

        // The second turn reads the same cache again, which shows that a cached step leaves the
        // stored prefix intact.
        for (uint32_t step = 0; step < 2; ++step) {
            next_target(m, 40 + step);
            m.poison_output();
            ASSERT_EQ(VXGgml_QwenImage21Forward(&d), 3) << VXGgml_GetLastError();
            const std::vector<float> cached = m.output();
            EXPECT_LT(vxg_test::max_rel_diff(cached, vxg_test::qi21_reference(d)), tolerance(type));
            // A copy without a key takes the full path and does not touch the cache, so the next
            // turn can still return 3.
            VXGQi21Desc full = d;
            full.cache_key = nullptr;
            m.poison_output();
            ASSERT_EQ(VXGgml_QwenImage21Forward(&full), 1) << VXGgml_GetLastError();
            EXPECT_LT(vxg_test::max_rel_diff(cached, vxg_test::widened(m.output())), tolerance(type));
        }
        // The next model may be given this one's addresses, and device copies are looked up by
        // host address.
        VXGgml_ClearHostBufferCache();
    }
}

TEST_F(QwenImage21Cache, ADeclinedCacheRunsFullAndIsNotRetried) {
    // A zero, an unreadable number and a negative one must all end in a decline, not in an
    // unlimited cache.
    for (const char* cap : {"0", "abc", "-1"}) {
        SCOPED_TRACE(cap);
        setenv("VX_QWEN21_PREFIX_CACHE_MAX_MIB", cap, 1);
        Qi21Model m(Qi21Spec{}, 23);
        int key = 0;
        VXGQi21Desc d = m.desc();
        d.cache_key = &key;
        testing::internal::CaptureStderr();
        EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 4) << VXGgml_GetLastError();
        m.poison_output();
        EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 4) << VXGgml_GetLastError();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[qwen21] prefix KV cache declined: 5 prefix tokens need"), 0u) << err;
        // The first "declined" starts at offset 25 of the message, so a search from 40 finds only
        // a second one.
        EXPECT_EQ(err.find("declined", 40), std::string::npos) << "declined once, then remembered";
        EXPECT_LT(vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(d)), tolerance(0));
        EXPECT_EQ(info(&key).state, 2);
        VXGgml_QwenImage21ReleasePrefixCaches();
        VXGgml_ClearHostBufferCache();
    }
    // One MiB is enough for this small model, so the same descriptor now extracts.
    setenv("VX_QWEN21_PREFIX_CACHE_MAX_MIB", "1", 1);
    Qi21Model m(Qi21Spec{}, 23);
    int key = 0;
    VXGQi21Desc d = m.desc();
    d.cache_key = &key;
    EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 2) << VXGgml_GetLastError();
}

TEST_F(QwenImage21Cache, NoPrefixOrNoKeyMakesNoCache) {
    Qi21Spec spec;
    // The only segment is the target, so there is no prefix and the key alone must not create a
    // cache.
    spec.segments = {{0, 6, 0, 1}};
    Qi21Model m(spec, 25);
    int key = 0;
    VXGQi21Desc d = m.desc();
    d.cache_key = &key;
    EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 1) << VXGgml_GetLastError();
    const VXGQi21PrefixCacheInfo none = info(&key);
    EXPECT_EQ(none.state, 0);
    EXPECT_EQ(none.k_type, 0);
    EXPECT_EQ(none.bytes, 0);
    EXPECT_EQ(VXGgml_QwenImage21GetPrefixCacheInfo(&key, nullptr), 0);
}

TEST_F(QwenImage21Cache, AFlashChangeRecreatesTheCache) {
    Qi21Model m(Qi21Spec{}, 27);
    int key = 0;
    VXGQi21Desc d = m.desc();
    d.cache_key = &key;
    EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 2);
    EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 3);
    // The flash setting is part of what a cache was made for, so the filled cache is replaced and
    // the step extracts again.
    setenv("VX_QWEN21_FLASH", "0", 1);
    EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 2);
    next_target(m, 5);
    m.poison_output();
    EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 3);
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(d)), 1e-4);  // F32 throughout
}

TEST_F(QwenImage21Cache, TheFifthKeyEvictsTheLeastRecentlyUsed) {
    Qi21Model m(Qi21Spec{}, 29);
    int keys[6] = {};
    VXGQi21Desc d = m.desc();
    // Only the key differs between runs, so each return code tells whether that key still had a
    // cache.
    auto run = [&](int k) {
        d.cache_key = &keys[k];
        return VXGgml_QwenImage21Forward(&d);
    };
    for (int k = 0; k < 4; ++k) EXPECT_EQ(run(k), 2);
    EXPECT_EQ(run(0), 3);  // key 0 is now the most recent
    EXPECT_EQ(run(4), 2);
    EXPECT_EQ(info(&keys[1]).state, 0);
    for (int k : {0, 2, 3, 4}) EXPECT_EQ(info(&keys[k]).state, 1) << k;
    VXGgml_QwenImage21ReleasePrefixCache(&keys[2]);
    EXPECT_EQ(info(&keys[2]).state, 0);
    // Key 2 extracts into the place freed by its release, leaving 0, 3, 4 and 2 in order of last
    // use.
    EXPECT_EQ(run(2), 2);
    EXPECT_EQ(run(5), 2);  // four left before it: key 3 goes
    EXPECT_EQ(info(&keys[3]).state, 0);
}

// A weight whose cached placement fails mid-build is uploaded with the graph; the runtime
// forgets it, which drops the cache being filled, yet the build still writes into it.
TEST_F(QwenImage21Cache, APlacementFailureDuringExtractionStillGivesTheRightResult) {
    Qi21Model m(Qi21Spec{}, 31);
    int key = 0;
    VXGQi21Desc d = m.desc();
    d.cache_key = &key;
    vxg_test::FakeCpuBackend fake;
    const void* host = m.layers[1].k.bytes.data();
    const size_t bytes = m.layers[1].k.bytes.size();
    // A preloaded copy whose tensor set-up fails.
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(fake.buffer_type(), bytes);
    ASSERT_NE(buffer, nullptr);
    // Armed only after the buffer exists, so the failure hits the first tensor placed in it during
    // the build.
    fake.set_fail_init_tensor_at(1);
    vxg::CachedHostBuffer e;
    e.buffer = buffer;
    e.host_bytes = bytes;
    e.buffer_bytes = ggml_backend_buffer_get_size(buffer);
    e.kind = 1;
    {
        vxg::DeviceState& st = vxg::active_state();
        std::lock_guard<std::mutex> lock(st.preload_mutex);
        st.preloaded.emplace(host, e);
    }
    m.poison_output();
    EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 2) << VXGgml_GetLastError();
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(d)), tolerance(0));
    // The step still returns 2, but the dropped cache is never marked filled and is no longer
    // listed.
    EXPECT_EQ(info(&key).state, 0) << "the cache named the forgotten weight";
    {
        vxg::DeviceState& st = vxg::active_state();
        std::lock_guard<std::mutex> lock(st.preload_mutex);
        EXPECT_EQ(st.preloaded.count(host), 0u);
    }
    // The failing copy is gone, so this call extracts normally and the one after it can read the
    // cache.
    EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 2);
    next_target(m, 7);
    m.poison_output();
    EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 3);
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(d)), tolerance(0));
}

}  // namespace
