// Qwen-Image 2.1 over two loopback ranks, heads and MLP rows split: equal to the
// unsharded step in every mode, with the checks on the rank descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "graphops.h"
#include "runtime/core/runtime_state.h"
#include "testing/fake_backend.h"
#include "testing/gptoss_model.h"
#include "testing/graph_test_util.h"
#include "testing/qi21_graph_builds.h"
#include "testing/qwen_image21_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Qi21Model;
using vxg_test::Qi21Spec;

// F32 through two layers, 1e-4, for one rank or two (other sums, same rounding); the
// Metal stand-in's attention reads F16 keys and values (4.9e-4 relative), 2e-3.
double tolerance() { return vxg_test::backend_type() == 1 ? 2e-3 : 1e-4; }

// Every test starts with two loopback ranks on the backend under test and ends with the library's
// forward caches, prefix caches and reuse buffers dropped, so state does not carry over. The tests
// pass one descriptor per rank to forward_tp and compare the output with a reference computed from
// the whole model.
class QwenImage21Tp : public vxg_test::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        testing::internal::CaptureStderr();
        ASSERT_EQ(VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 2), 1) << VXGgml_GetLastError();
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        // Unset here because a failed ASSERT leaves a test early, and the limit would then carry
        // over to the next one.
        unsetenv("VX_QWEN21_PREFIX_CACHE_MAX_MIB");
        VXGgml_QwenImage21ResetForwardCache();
        // Prefix entries are keyed by the addresses of test locals, and a later test's local can
        // land on the same address. It could then hit an old entry and return 3 where 2 is
        // expected.
        VXGgml_QwenImage21ReleasePrefixCaches();
        // The next test's loopback ranks get new backends: their shared allocators go now.
        VXGgml_ReleaseReuseComputeBuffers();
        BackendTest::TearDown();
    }

    // The tests expect the result to name the path taken: 0 refused, 1 without a cache key, 2 when
    // a key's prefix is first stored, 3 when it is reused, 4 when the size limit kept it from
    // being stored.
    static int forward_tp(std::vector<VXGQi21Desc>& descs) {
        std::vector<const VXGQi21Desc*> p;
        for (const VXGQi21Desc& d : descs) p.push_back(&d);
        return VXGgml_QwenImage21ForwardTp(p.data(), int32_t(p.size()));
    }

    // The unsharded step of the same model, through the library.
    static std::vector<float> unsharded(Qi21Model& m, const VXGQi21Desc& shape) {
        // Starts from the whole model's descriptor and takes only the cache type from the rank's.
        // The result goes to the model's own output, so a caller has to copy an earlier result
        // first.
        VXGQi21Desc d = m.desc();
        d.cache_key = nullptr;
        d.cache_type = shape.cache_type;
        m.poison_output();
        EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 1) << VXGgml_GetLastError();
        return m.output();
    }

    // The scope makes the given rank active for the lookup. The tests expect 0 for a key without
    // an entry, 1 for a stored prefix and 2 for one the limit turned away.
    static int state_on_rank(const void* key, int rank) {
        vxg::ActiveRankScope scope(rank);
        VXGQi21PrefixCacheInfo info;
        VXGgml_QwenImage21GetPrefixCacheInfo(key, &info);
        return info.state;
    }
};

TEST_F(QwenImage21Tp, TwoRanksEqualOneInEveryMode) {
    Qi21Model m(Qi21Spec{}, 51);
    int key = 0;
    // One reference serves the first three forwards because the inputs do not change until the
    // loop below.
    const std::vector<double> want = vxg_test::qi21_reference(m.desc());
    std::vector<VXGQi21Desc> descs = m.shard(2);
    m.poison_output();
    ASSERT_EQ(forward_tp(descs), 1) << VXGgml_GetLastError();
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), want), tolerance());
    m.poison_output();
    ASSERT_EQ(forward_tp(descs), 1) << VXGgml_GetLastError();  // a replay on graph-keeping backends
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), want), tolerance());

    for (VXGQi21Desc& d : descs) d.cache_key = &key;
    m.poison_output();
    ASSERT_EQ(forward_tp(descs), 2) << VXGgml_GetLastError();
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), want), tolerance());
    EXPECT_EQ(state_on_rank(&key, 0), 1);
    EXPECT_EQ(state_on_rank(&key, 1), 1);
    // Both steps reuse the stored prefix, so the image loop starts at index 8 and leaves the eight
    // prefix values before it alone. At i = 8 the new value is 4/13 - 0.5 = -0.19 in step 0 and
    // 5/13 - 0.5 = -0.12 in step 1.
    for (int step = 0; step < 2; ++step) {
        // New target rows and target conditioning; the prefix stays.
        for (size_t i = 2 * 4; i < m.image.size(); ++i) m.image[i] = float((i * 7 + step) % 13) / 13.0f - 0.5f;
        for (size_t i = 0; i < 256; ++i) m.timestep[i] = float((i * 5 + step) % 11) / 11.0f - 0.5f;
        m.poison_output();
        ASSERT_EQ(forward_tp(descs), 3) << VXGgml_GetLastError();
        // Copied now, because the unsharded run below writes its result to the same output.
        const std::vector<float> cached = m.output();
        EXPECT_LT(vxg_test::max_rel_diff(cached, vxg_test::qi21_reference(m.desc())), tolerance());
        EXPECT_LT(vxg_test::max_rel_diff(cached, vxg_test::widened(unsharded(m, descs[0]))), tolerance());
    }

    // A limit of zero leaves no room for a prefix. With a key not used before, the call must still
    // give the full result, return 4 and show state 2 on both ranks.
    setenv("VX_QWEN21_PREFIX_CACHE_MAX_MIB", "0", 1);
    int other = 0;
    for (VXGQi21Desc& d : descs) d.cache_key = &other;
    testing::internal::CaptureStderr();
    m.poison_output();
    EXPECT_EQ(forward_tp(descs), 4) << VXGgml_GetLastError();
    testing::internal::GetCapturedStderr();
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(m.desc())), tolerance());
    EXPECT_EQ(state_on_rank(&other, 0), 2);
    EXPECT_EQ(state_on_rank(&other, 1), 2);
}

TEST_F(QwenImage21Tp, RetainedRankGraphsReplayWithoutBuilding) {
    if (vxg_test::backend_type() != 1) GTEST_SKIP() << "the CPU backend keeps no graphs";
    Qi21Model m(Qi21Spec{}, 53);
    std::vector<VXGQi21Desc> descs = m.shard(2);
    ASSERT_EQ(forward_tp(descs), 1) << VXGgml_GetLastError();
    m.next_step(3);
    m.poison_output();
    int r = 0;
    EXPECT_EQ(vxg_test::qi21_builds_during([&] { r = forward_tp(descs); }), 0);
    ASSERT_EQ(r, 1) << VXGgml_GetLastError();
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(m.desc())), tolerance());
}

TEST_F(QwenImage21Tp, RefusesRankCountsAndDisagreeingRanks) {
    Qi21Model m(Qi21Spec{}, 55);
    std::vector<VXGQi21Desc> descs = m.shard(2);
    std::vector<const VXGQi21Desc*> p = {&descs[0], &descs[1]};
    // The array holds two pointers, so 17 has to be turned down before an entry past them is read.
    for (int n : {1, 17, 0}) {
        EXPECT_EQ(VXGgml_QwenImage21ForwardTp(p.data(), n), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "QwenImage21: invalid tensor-parallel rank count");
    }
    EXPECT_EQ(VXGgml_QwenImage21ForwardTp(nullptr, 2), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "QwenImage21: invalid tensor-parallel rank count");

    std::vector<VXGQi21Segment> segments(descs[1].segments, descs[1].segments + descs[1].segment_count);
    segments[1].source_offset = 1;
    int key = 0;
    struct Case {
        const char* name;
        std::function<void(VXGQi21Desc&)> spoil;
    };
    // Each case changes rank 1 alone. The last one sets heads to 2 along with ranks 1, so head_dim
    // x heads x ranks still equals hidden and only the disagreement is left to refuse.
    const Case cases[] = {
        {"one segment differs", [&](VXGQi21Desc& d) { d.segments = segments.data(); }},
        {"another cache key", [&](VXGQi21Desc& d) { d.cache_key = &key; }},
        {"another cache type", [](VXGQi21Desc& d) { d.cache_type = 2; }},
        {"another eps", [](VXGQi21Desc& d) { d.eps *= 2; }},
        {"ranks 1", [](VXGQi21Desc& d) { d.ranks = 1, d.heads = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VXGQi21Desc> spoilt = descs;
        c.spoil(spoilt[1]);
        EXPECT_EQ(forward_tp(spoilt), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "QwenImage21: tensor-parallel ranks disagree on the forward shape");
    }
    // The unsharded entry refuses sharded weights.
    EXPECT_EQ(VXGgml_QwenImage21Forward(&descs[0]), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "QwenImage21: sharded weights require VXGgml_QwenImage21ForwardTp");
}

// Each key stores one prefix per rank, so four keys fill the eight places. The fifth needs two
// more, and the oldest key goes from both ranks: key 0 reads 0, keys 1 to 4 read 1.
TEST_F(QwenImage21Tp, ShardedCachesCountAgainstALimitOfEight) {
    Qi21Model m(Qi21Spec{}, 57);
    std::vector<VXGQi21Desc> descs = m.shard(2);
    int keys[5] = {};
    for (int k = 0; k < 5; ++k) {
        for (VXGQi21Desc& d : descs) d.cache_key = &keys[k];
        EXPECT_EQ(forward_tp(descs), 2) << VXGgml_GetLastError();
    }
    for (int rank = 0; rank < 2; ++rank) {
        EXPECT_EQ(state_on_rank(&keys[0], rank), 0);
        for (int k = 1; k < 5; ++k) EXPECT_EQ(state_on_rank(&keys[k], rank), 1) << k;
    }
}

// Rank 0's graph is built, then a weight both ranks share fails its cached placement on
// rank 1: forgetting it drops rank 0's graph in the middle of the call, which still runs.
TEST_F(QwenImage21Tp, ARankGraphDroppedDuringAnotherRanksBuildStillRuns) {
    Qi21Model m(Qi21Spec{}, 59);
    std::vector<VXGQi21Desc> descs = m.shard(2);
    // Both ranks use this norm at the same address, which is also the key of the preloaded entry
    // planted below.
    const float* shared = m.layers[0].q_norm.data();
    vxg_test::FakeCpuBackend fake;
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(fake.buffer_type(), 16);
    ASSERT_NE(buffer, nullptr);
    fake.set_fail_init_tensor_at(1);
    vxg::CachedHostBuffer e;
    e.buffer = buffer;
    e.host_bytes = 16;
    e.buffer_bytes = ggml_backend_buffer_get_size(buffer);
    e.kind = 1;
    {
        // Only rank 1's state gets the entry, so rank 0 builds its graph first without trouble.
        // The lock ends with this block, before the forward starts.
        vxg::DeviceState& st = vxg::g_device_states[1];
        std::lock_guard<std::mutex> lock(st.preload_mutex);
        st.preloaded.emplace(shared, e);
    }
    int r = 0;
    m.poison_output();
    // One build per rank: losing rank 0's graph midway must not cause a third in the same call.
    EXPECT_EQ(vxg_test::qi21_builds_during([&] { r = forward_tp(descs); }), 2);
    ASSERT_EQ(r, 1) << VXGgml_GetLastError();
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(m.desc())), tolerance());
    m.next_step(4);
    m.poison_output();
    // Graph-keeping backends rebuild rank 0 only.
    const int expected = vxg_test::backend_type() == 1 ? 1 : 2;
    EXPECT_EQ(vxg_test::qi21_builds_during([&] { r = forward_tp(descs); }), expected);
    ASSERT_EQ(r, 1) << VXGgml_GetLastError();
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(m.desc())), tolerance());
}

}  // namespace
