// The prefill against the reference scan in double: outputs, both states, and the kept
// graphs (one per eps, one per view layout).
#include <gtest/gtest.h>

#include <vector>

#include "graphops.h"
#include "runners/mamba2/mamba2_prefill_cache.h"
#include "testing/graph_test_util.h"
#include "testing/mamba2_reference.h"
#include "testing/op_buffers.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Mamba2RefLayer;
using vxg_test::Mamba2RefState;

// Relative bound for float results against the reference in double.
constexpr double kTol = 2e-4;

struct LayerState {
    std::vector<float> conv, ssm;

    // The states take neighbouring seeds, so they do not start from the same sequence.
    explicit LayerState(const Mamba2RefLayer& l, uint32_t seed)
        : conv(vxg_test::seeded_values(size_t(l.conv_state_count()), seed)),
          ssm(vxg_test::seeded_values(size_t(l.ssm_state_count()), seed + 1, -0.5f, 0.5f)) {}
    // Has to be taken before the prefill runs, which overwrites both vectors with the new state.
    Mamba2RefState ref() const { return vxg_test::mamba2_state_from(conv, ssm); }
};

// The stride counts floats, while the last field is the size of the whole vector in bytes, any
// padding after the last row included.
VXGgmlTensorView2DDesc view(std::vector<float>& v, int rows, int cols, int stride) {
    return {v.data(), rows, cols, stride, 1, int64_t(v.size()) * 4};
}

int prefill(const Mamba2RefLayer& l, const VXGgmlTensorView2DDesc& projected, const VXGgmlTensorView2DDesc& out,
            LayerState& s) {
    // An empty convolution state goes in as a null pointer with length 0.
    return VXGgml_NemotronMamba2PrefillF32(&projected, &out, s.conv.empty() ? nullptr : s.conv.data(),
                                           int(s.conv.size()), s.ssm.data(), int(s.ssm.size()), l.conv_weight.data(),
                                           l.bias_or_null(), l.eps, l.dt_bias.data(), l.A.data(), l.d_or_null(),
                                           l.norm_or_null(), l.d_inner, l.d_state, l.n_head, l.head_dim, l.n_group,
                                           l.d_conv);
}

// The table is shared by the whole process and may hold graphs from tests run earlier, so callers
// compare counts before and after instead of expecting a fixed number.
size_t cached_entries() {
    auto& cache = vxg_mamba2::mamba2_prefill_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.count_locked();
}

class Mamba2PrefillTest : public vxg_test::BackendTest {
protected:
    // Runs rows through the prefill from a random state and checks all it writes.
    void check(const Mamba2RefLayer& l, int rows, int stride_pad, uint32_t seed) {
        SCOPED_TRACE(testing::Message() << "d_conv " << l.d_conv << ", " << rows << " rows, pad " << stride_pad);
        const int64_t stride = l.width() + stride_pad;
        auto p = vxg_test::mamba2_rows(l, rows, stride, seed);
        vxg_test::Buf2 out(rows, l.d_inner, stride_pad);
        LayerState s(l, seed + 7);
        // The reference run advances ref in place while it computes the rows, so afterwards ref
        // holds the end states to compare with.
        Mamba2RefState ref = s.ref();
        const auto want = vxg_test::mamba2_reference_rows(l, p, rows, stride, ref);

        ASSERT_EQ(prefill(l, view(p, rows, int(l.width()), int(stride)), out.d, s), 1) << VXGgml_GetLastError();
        EXPECT_STREQ(VXGgml_GetLastError(), "");
        std::vector<float> got;
        // Read element by element, since padded rows do not lie next to each other.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < l.d_inner; ++c) got.push_back(out.at(r, c));
        EXPECT_LT(vxg_test::max_rel_diff(got, want), kTol);
        // With padding, the output moves as one span that includes the gaps between rows, so the
        // gaps must come back unchanged.
        EXPECT_TRUE(out.padding_intact());
        EXPECT_LT(vxg_test::max_rel_diff(s.ssm, ref.ssm), kTol);
        // The convolution state is raw xBC values: moved, never computed.
        ASSERT_EQ(s.conv.size(), ref.conv.size());
        for (size_t i = 0; i < s.conv.size(); ++i) EXPECT_EQ(double(s.conv[i]), ref.conv[i]) << i;
    }
};

// With d_conv 1 there are no kept rows and the host step is skipped. With d_conv 4 three rows are
// kept: 2 new rows leave one old row in place, 3 replace the state exactly, and of 10 only the
// last three count.
TEST_F(Mamba2PrefillTest, MatchesTheReferenceForEachConvolutionWidth) {
    struct Case {
        int d_conv, rows;
    };
    // Rows below, at and above the d_conv - 1 kept rows.
    for (Case c : {Case{1, 1}, Case{1, 5}, Case{2, 1}, Case{2, 6}, Case{4, 2}, Case{4, 3}, Case{4, 10}}) {
        const auto l = vxg_test::make_mamba2_layer(4, 4, 8, 2, c.d_conv, 100 + c.d_conv);
        check(l, c.rows, 0, 11 * c.rows);
    }
}

// The first layer has all three optional weights switched off, the second only the middle one, and
// its rows lie 5 floats apart in both views.
TEST_F(Mamba2PrefillTest, OptionalWeightsAndPaddedRows) {
    const auto bare = vxg_test::make_mamba2_layer(4, 2, 4, 1, 4, 7, {false, false, false});
    check(bare, 5, 0, 3);
    const auto one_group = vxg_test::make_mamba2_layer(2, 8, 16, 1, 3, 8, {true, false, true});
    check(one_group, 4, 5, 4);
}

// The first block has 2 rows, fewer than the 3 that d_conv 4 keeps, so one old row survives into
// the second block. The second block's output is right only if both states came back correctly
// from the first call.
TEST_F(Mamba2PrefillTest, ConsecutiveBlocksCarryTheStateForward) {
    const auto l = vxg_test::make_mamba2_layer(4, 4, 8, 2, 4, 21);
    const int64_t w = l.width();
    auto p = vxg_test::mamba2_rows(l, 7, w, 5);
    LayerState s(l, 9);
    Mamba2RefState ref = s.ref();
    const auto want = vxg_test::mamba2_reference_rows(l, p, 7, w, ref);
    // 2 rows, then 5 more, through the same host states.
    std::vector<float> first(p.begin(), p.begin() + 2 * w), second(p.begin() + 2 * w, p.end());
    std::vector<float> o1(2 * size_t(l.d_inner)), o2(5 * size_t(l.d_inner));
    ASSERT_EQ(prefill(l, view(first, 2, int(w), int(w)), view(o1, 2, l.d_inner, l.d_inner), s), 1);
    ASSERT_EQ(prefill(l, view(second, 5, int(w), int(w)), view(o2, 5, l.d_inner, l.d_inner), s), 1);
    // Joined into seven rows, to match the reference that ran over all of them in one go.
    o1.insert(o1.end(), o2.begin(), o2.end());
    EXPECT_LT(vxg_test::max_rel_diff(o1, want), kTol);
    EXPECT_LT(vxg_test::max_rel_diff(s.ssm, ref.ssm), kTol);
}

TEST_F(Mamba2PrefillTest, EachEpsHasItsOwnGraph) {
    auto l = vxg_test::make_mamba2_layer(4, 4, 8, 2, 2, 31);
    // The counts rely on copied views. A view bound in place puts its address into the key, and
    // the last check, with buffers of its own, could then miss the kept graph.
    const size_t before = cached_entries();
    l.eps = 1e-5f;
    check(l, 3, 0, 1);
    l.eps = 0.5f;  // large enough to change the normalised output
    // Same rows and state as the run before, so only eps differs; replaying the first graph here
    // would show up as wrong output.
    check(l, 3, 0, 1);
    EXPECT_EQ(cached_entries(), before + 2);
    check(l, 3, 0, 2);  // replayed
    EXPECT_EQ(cached_entries(), before + 2);
}

// A graph built for padded rows moves the padded span; a tight view of the same shape
// gets its own graph instead of one that reads and writes past its memory.
TEST_F(Mamba2PrefillTest, StridedThenTightViewOfOneShape) {
    const auto l = vxg_test::make_mamba2_layer(4, 4, 8, 2, 4, 41);
    check(l, 4, 9, 1);
    // Counted after the padded run, so the one extra entry below belongs to the tight view alone.
    const size_t before = cached_entries();
    check(l, 4, 0, 2);
    EXPECT_EQ(cached_entries(), before + 1);
}

TEST(Mamba2PrefillBudgetTest, ParsesMebibytesOrFallsBack) {
    struct Case {
        const char* value;
        uint64_t bytes;
    };
    const uint64_t mib = vxg_mamba2::kMiB, fallback = 1024 * mib;
    // "0" is a valid budget of nothing and not a fallback, and "64MB" counts as 64 because parsing
    // stops at the first letter.
    for (Case c : {Case{nullptr, fallback}, Case{"", fallback}, Case{"abc", fallback}, Case{"-5", fallback},
                   Case{"64MB", 64 * mib}, Case{"0", 0}, Case{"12", 12 * mib}}) {
        EXPECT_EQ(vxg_mamba2::parse_mamba2_prefill_budget(c.value), c.bytes) << (c.value ? c.value : "unset");
    }
}

// Uses a table of its own and entries that carry nothing but a size, so it needs no backend and
// leaves the process's table alone.
TEST(Mamba2PrefillEvictionTest, LeastRecentlyUsedGoesFirst) {
    const uint64_t mib = vxg_mamba2::kMiB, budget = 1024 * mib;
    vxg_mamba2::Mamba2PrefillCache cache;
    auto key = [](int rows) {
        vxg_mamba2::Mamba2PrefillCacheKey k;
        k.rows = rows;
        return k;
    };
    auto entry = [&](uint64_t size) {
        auto e = std::make_shared<vxg_mamba2::Mamba2Entry>();
        e->size = size;
        return e;
    };
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (int r = 1; r <= 3; ++r) ASSERT_TRUE(cache.insert_locked(key(r), entry(300 * mib), budget));
    // The order inside the insert matters here: 900 MiB held plus 300 exceeds the budget, so
    // evicting before the duplicate check would drop key 1 and the next lookup would fail.
    EXPECT_FALSE(cache.insert_locked(key(2), entry(300 * mib), budget));  // present already
    ASSERT_NE(cache.find_locked(key(1)), nullptr);                       // 2 is now the oldest
    // 900 + 300 is 1200 MiB, over the 1024 allowed; dropping key 2 brings it to 900.
    ASSERT_TRUE(cache.insert_locked(key(4), entry(300 * mib), budget));
    EXPECT_EQ(cache.find_locked(key(2)), nullptr);
    // These lookups stamp the entries too, and so set the order 1, 3, 4 that the next insert
    // evicts by.
    for (int r : {1, 3, 4}) EXPECT_NE(cache.find_locked(key(r)), nullptr) << r;
    EXPECT_EQ(cache.total_locked(), 900 * mib);
    // A 700 MiB entry needs two more to go: the oldest are 1 and then 3.
    ASSERT_TRUE(cache.insert_locked(key(5), entry(700 * mib), budget));
    EXPECT_EQ(cache.find_locked(key(1)), nullptr);
    EXPECT_EQ(cache.find_locked(key(3)), nullptr);
    EXPECT_EQ(cache.count_locked(), 2u);
    // 900 + 700 is 1600; without key 1 it is 1300, without key 3 it is 1000, which fits, so key 4
    // stays.
    EXPECT_EQ(cache.total_locked(), 1000 * mib);
}

}  // namespace
