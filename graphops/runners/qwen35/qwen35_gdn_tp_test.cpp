// The delta-net layer split by heads over two loopback ranks against the recurrent
// prefill of the whole layer; the ranks' states stay in their device copies. Loopback
// set-up changes process state, hence a binary of its own.
#include <gtest/gtest.h>

#include <climits>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "graphops.h"
#include "graphops/qwen35_gdn.h"
#include "runners/qwen35/qwen35_gdn_table.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg_test;
using vxg_q35gdn::gdn_tp_graph_count;

std::string last() { return VXGgml_GetLastError(); }

constexpr int kH = 16, kD = 4, kHeads = 2, kC = 4;
// The whole layer has key and value widths of 8 and 24 convolution channels; one rank's half has
// 4, 4 and 12.
constexpr int kKw = kHeads * kD, kVw = kHeads * kD, kCc = 2 * kKw + kVw;
constexpr float kEps = 1e-5f;

// Caller memory the device copies are keyed by: aligned, so the CPU can read it in place.
struct Aligned {
    float* p = nullptr;
    size_t n = 0;
    // Members are initialised in declaration order, p before n, so the allocation takes its size
    // from v and not from n.
    explicit Aligned(const std::vector<float>& v) : p(static_cast<float*>(VXGgml_AlignedAlloc(v.size() * 4))), n(v.size()) {
        std::memcpy(p, v.data(), n * 4);
    }
    ~Aligned() {
        // The cached device copy has to go before the address is freed, or a later allocation at
        // the same address could meet the old copy.
        VXGgml_InvalidateHostBuffer(p);
        VXGgml_AlignedFree(p);
    }
    // The destructor frees p, so a copy would free it twice. This also removes the implicit move,
    // so a Shard, which holds three of these, can only be built in place.
    Aligned(const Aligned&) = delete;
    std::vector<float> values() const { return std::vector<float>(p, p + n); }
};

// The whole layer (Hk = Hv = 2), row-major [rows][inputs] matrices.
struct WholeLayer {
    // Every array has its own fixed seed, so the tests all work on the same layer and no two
    // matrices share a sequence.
    std::vector<float> norm = seeded_values(kH, 1, 0.5f, 1.5f), qkv = seeded_values(size_t(kCc) * kH, 2, -0.4f, 0.4f),
                       z = seeded_values(size_t(kVw) * kH, 3, -0.4f, 0.4f),
                       beta = seeded_values(size_t(kHeads) * kH, 4, -0.4f, 0.4f),
                       alpha = seeded_values(size_t(kHeads) * kH, 5, -0.4f, 0.4f),
                       out = seeded_values(size_t(kH) * kVw, 6, -0.4f, 0.4f),
                       conv_w = seeded_values(size_t(kCc) * kC, 7, -0.5f, 0.5f),
                       dt_bias = seeded_values(kHeads, 8, -0.5f, 0.5f), A = seeded_values(kHeads, 9, -1.0f, -0.2f),
                       ssm_norm = seeded_values(kD, 10, 0.5f, 1.5f),
                       conv_state = seeded_values(size_t(kCc) * (kC - 1), 11),
                       delta_state = seeded_values(size_t(kHeads) * kD * kD, 12, -0.3f, 0.3f);

    // hidden [n][kH] in place; the states given (whole-layer layout) advance in place.
    int prefill(std::vector<float>& hidden, int n, std::vector<float>& cs, std::vector<float>& ds) const {
        auto b = [](const std::vector<float>& w) { return uint64_t(w.size() * 4); };
        // Type 0 is ggml's F32, which is why the byte counts are four per value. The state
        // pointers are passed twice, and that makes them advance in place.
        return VXGgml_Qwen35RecurrentLayerPrefill(
            hidden.data(), kH, n, norm.data(), qkv.data(), 0, kH, kCc, b(qkv), z.data(), 0, kH, kVw, b(z), beta.data(),
            0, kH, kHeads, b(beta), alpha.data(), 0, kH, kHeads, b(alpha), out.data(), 0, kVw, kH, b(out),
            conv_w.data(), dt_bias.data(), A.data(), ssm_norm.data(), cs.data(), ds.data(), cs.data(), ds.data(), kC,
            kD, kD, kHeads, kHeads, kEps);
    }
};

// Rank r's share: head r of queries, keys, values, z, beta and alpha.
struct Shard {
    static constexpr int kP = 3 * kD + kD + 2;  // conv channels + value width + 2 Hv
    std::vector<float> norm, conv_w, dt_bias, A, ssm_norm;
    // These three are the buffers the runner binds as resident tensors, so they need aligned
    // memory with a controlled lifetime. The vectors above are uploaded on each call and can be
    // ordinary ones.
    Aligned in_proj, conv_state, delta_state;

    // First rows of the head's query, key and value blocks within the whole layer's channels, each
    // kD rows long. For r = 1 they are 4, 12 and 20.
    static std::vector<int> channels(int r) { return {r * kD, kKw + r * kD, 2 * kKw + r * kD}; }
    // Stacks the head's rows in the order in which the runner cuts the product: queries, keys,
    // values, z, beta, alpha. That gives 18 rows of 16 inputs, or 288 values.
    static std::vector<float> packed(const WholeLayer& w, int r) {
        std::vector<float> p;
        auto rows = [&](const std::vector<float>& m, int first, int n) {
            p.insert(p.end(), m.begin() + first * kH, m.begin() + (first + n) * kH);
        };
        for (int c : channels(r)) rows(w.qkv, c, kD);
        rows(w.z, r * kD, kD);
        rows(w.beta, r, 1);
        rows(w.alpha, r, 1);
        return p;
    }
    // Takes the same channels from a matrix with width values per channel: kC for the kernel and
    // kC - 1 for the state. The result is in the shard's own channel order.
    static std::vector<float> channel_rows(const std::vector<float>& m, int r, int width) {
        std::vector<float> p;
        for (int c : channels(r)) p.insert(p.end(), m.begin() + c * width, m.begin() + (c + kD) * width);
        return p;
    }
    // The r-th run of n values, for arrays stored head after head. With n = 16, head 1 of the
    // delta state is values 16 to 31.
    static std::vector<float> head(const std::vector<float>& m, int r, int n) {
        return std::vector<float>(m.begin() + r * n, m.begin() + (r + 1) * n);
    }
    // Both norms are copied whole: one spans the hidden width and the other the width of a single
    // head, so neither is divided by the head split.
    Shard(const WholeLayer& w, int r)
        : norm(w.norm), conv_w(channel_rows(w.conv_w, r, kC)), dt_bias(head(w.dt_bias, r, 1)), A(head(w.A, r, 1)),
          ssm_norm(w.ssm_norm), in_proj(packed(w, r)), conv_state(channel_rows(w.conv_state, r, kC - 1)),
          delta_state(head(w.delta_state, r, kD * kD)) {}

    // P is passed both as the row count of the matrix and as the packed width, so an altered value
    // contradicts the layout while the two still agree with each other.
    int run(const std::vector<float>& hidden, int n, std::vector<float>& out, int P = kP) {
        out.assign(size_t(n) * kD, 0.0f);
        return VXGgml_Qwen35GdnLayerTP(hidden.data(), kH, n, norm.data(), in_proj.p, 0, kH, P,
                                       uint64_t(in_proj.n * 4), conv_w.data(), dt_bias.data(), A.data(),
                                       ssm_norm.data(), conv_state.p, delta_state.p, out.data(), P, 3 * kD, kD, kD, 1,
                                       1, kD, kD, kC, kEps);
    }
};

// The host states of both shards in the whole layer's layout.
void joined_states(Shard* s, std::vector<float>& cs, std::vector<float>& ds) {
    // Undoes channel_rows(): each shard's state is scattered back to the whole layer's channel
    // positions.
    cs.assign(size_t(kCc) * (kC - 1), 0.0f);
    ds.clear();
    for (int r = 0; r < 2; ++r) {
        const std::vector<float> c = s[r].conv_state.values();
        // Runs on across the three blocks, because the shard stores them back to back. For r = 1
        // they land at offsets 12, 36 and 60, with 12 values each.
        int i = 0;
        for (int ch : Shard::channels(r))
            for (int k = 0; k < kD * (kC - 1); ++k) cs[size_t(ch * (kC - 1) + k)] = c[size_t(i++)];
        // The delta states are stored by head, so appending rank 0 and then rank 1 already gives
        // the whole layout.
        const std::vector<float> d = s[r].delta_state.values();
        ds.insert(ds.end(), d.begin(), d.end());
    }
}

class Qwen35GdnTp : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        // Whatever the loopback set-up prints to stderr is captured and dropped, which keeps it
        // out of the test log.
        testing::internal::CaptureStderr();
        ASSERT_EQ(VXGgml_TensorParallelInitLoopback(backend_type(), 2), 1) << last();
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        // The table outlives a test, so it is emptied here for the graph counts of the next one to
        // start from zero. Device 0 is made active again for the same reason.
        VXGgml_Qwen35GdnDropTpGraphs();
        VXGgml_SetActiveDevice(0);
    }

    // Both ranks on x; the joined outputs through the out projection plus the residual.
    std::vector<float> both_ranks(const WholeLayer& w, Shard* s, const std::vector<float>& x, int n) {
        std::vector<float> outs[2];
        // The ranks run one after the other on this thread. The active device is switched before
        // each run because the runner takes the rank for its key from the active one.
        for (int r = 0; r < 2; ++r) {
            EXPECT_EQ(VXGgml_SetActiveDevice(r), 1);
            EXPECT_EQ(s[r].run(x, n, outs[r]), 1) << last();
        }
        EXPECT_EQ(VXGgml_SetActiveDevice(0), 1);
        std::vector<float> h(x);
        for (int t = 0; t < n; ++t)
            for (int o = 0; o < kH; ++o) {
                // Starts from the input value, which is the residual; the sum is kept in double so
                // that the join adds little rounding of its own.
                double acc = x[size_t(t * kH + o)];
                for (int r = 0; r < 2; ++r)
                    for (int j = 0; j < kD; ++j)
                        acc += double(w.out[size_t(o * kVw + r * kD + j)]) * outs[r][size_t(t * kD + j)];
                h[size_t(t * kH + o)] = float(acc);
            }
        return h;
    }
};

// Walks the length of a, so b must be at least as long; two empty vectors give 0.
double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, double(std::fabs(a[i] - b[i])));
    return m;
}

// Two calls continue the recurrence on the device; after the host-buffer cache is
// cleared the ranks start again from what the host buffers hold.
TEST_F(Qwen35GdnTp, TwoRanksEqualTheWholeLayer) {
    const WholeLayer w;
    Shard s[2] = {Shard(w, 0), Shard(w, 1)};
    // Taken before the first run, to show later whether the host buffers were touched.
    const std::vector<float> cs0 = s[0].conv_state.values(), ds0 = s[0].delta_state.values();
    std::vector<float> cs = w.conv_state, ds = w.delta_state;
    // The second call matches only if both sides start it from the states that the first one left
    // behind.
    for (int call = 0; call < 2; ++call) {
        const int n = 6;
        const std::vector<float> x = seeded_values(size_t(n) * kH, uint32_t(20 + call));
        // prefill() overwrites its input with the layer's result, so it works on a copy and x
        // stays available for the ranks.
        std::vector<float> want = x;
        ASSERT_EQ(w.prefill(want, n, cs, ds), 1) << last();
        // The ranks' outputs joined through the out projection here in double, against the
        // whole F32 layer: sums of the projection widths in another order, outputs ~1.
        EXPECT_LT(max_diff(both_ranks(w, s, x, n), want), 1e-4) << "call " << call;
    }
    // Both calls had six rows and hence the same key, so the second reused the graph of the first.
    EXPECT_EQ(gdn_tp_graph_count(0), 1u);
    EXPECT_EQ(gdn_tp_graph_count(1), 1u);
    if (backend_type() == 1) {  // device copies: the host buffers were never written
        EXPECT_EQ(s[0].conv_state.values(), cs0);
        EXPECT_EQ(s[0].delta_state.values(), ds0);
    }

    // The graphs are expected to go together with the cached copies, as their states were bound to
    // them.
    VXGgml_ClearHostBufferCache();
    EXPECT_EQ(gdn_tp_graph_count(), 0u);
    // Reads whatever the host buffers hold now, the initial states or advanced ones, so the
    // reference starts level with the ranks on either kind of backend.
    joined_states(s, cs, ds);
    const std::vector<float> x = seeded_values(size_t(3) * kH, 30);
    std::vector<float> want = x;
    ASSERT_EQ(w.prefill(want, 3, cs, ds), 1) << last();
    EXPECT_LT(max_diff(both_ranks(w, s, x, 3), want), 1e-4);
}

// Both ranks first build a one-row graph, then rank 0 alone moves to 64 rows. Its old graph must
// disappear and rank 1's must stay.
TEST_F(Qwen35GdnTp, AChunkLengthEvictsOnlyItsOwnRank) {
    const WholeLayer w;
    Shard s[2] = {Shard(w, 0), Shard(w, 1)};
    std::vector<float> out;
    // Sized for the longest run; the one-row calls read just the first row.
    const std::vector<float> x = seeded_values(size_t(64) * kH, 40);
    for (int r = 0; r < 2; ++r) {
        ASSERT_EQ(VXGgml_SetActiveDevice(r), 1);
        ASSERT_EQ(s[r].run(x, 1, out), 1) << last();
    }
    ASSERT_EQ(VXGgml_SetActiveDevice(0), 1);
    ASSERT_EQ(s[0].run(x, 64, out), 1) << last();
    EXPECT_EQ(gdn_tp_graph_count(0, 1), 0u);
    EXPECT_EQ(gdn_tp_graph_count(0, 64), 1u);
    EXPECT_EQ(gdn_tp_graph_count(1, 1), 1u);
}

// Drops while another thread computes on the entry: the running call keeps it alive.
TEST_F(Qwen35GdnTp, DropWhileAnotherThreadComputes) {
    const WholeLayer w;
    Shard s(w, 0);
    const std::vector<float> x = seeded_values(size_t(8) * kH, 50);
    std::atomic<bool> done{false};
    // The worker counts failed calls instead of asserting, and the total is checked on the main
    // thread after the join.
    std::atomic<int> failures{0};
    std::thread worker([&] {
        VXGgml_SetActiveDevice(0);
        std::vector<float> out;
        for (int i = 0; i < 30; ++i)
            if (s.run(x, 8, out) != 1) ++failures;
        done = true;
    });
    while (!done) VXGgml_Qwen35GdnDropTpGraphs();
    // The worker uses s, x and the counters by reference, so it has to end before they leave
    // scope.
    worker.join();
    EXPECT_EQ(failures.load(), 0);
}

// Each call breaks one rule and leaves the arguments tested before it valid, so the message shows
// which check refused it.
TEST_F(Qwen35GdnTp, RefusesInconsistentLayouts) {
    const WholeLayer w;
    Shard s(w, 0);
    std::vector<float> out;
    const std::vector<float> x = seeded_values(size_t(2) * kH, 60);
    // With P = 17 the sum 4 + 12 + 2 = 18 no longer holds.
    EXPECT_EQ(s.run(x, 2, out, Shard::kP - 1), 0);
    EXPECT_EQ(last(), "Qwen35GdnLayerTP: packed layout dimensions are inconsistent.");
    // The matrix takes 18 rows of 64 bytes, 1152 in all. Four bytes fewer hold only 17 whole rows,
    // so the weight check refuses it although the layout is right.
    EXPECT_EQ(VXGgml_Qwen35GdnLayerTP(x.data(), kH, 2, s.norm.data(), s.in_proj.p, 0, kH, Shard::kP,
                                      uint64_t(s.in_proj.n * 4) - 4, s.conv_w.data(), s.dt_bias.data(), s.A.data(),
                                      s.ssm_norm.data(), s.conv_state.p, s.delta_state.p, out.data(), Shard::kP,
                                      3 * kD, kD, kD, 1, 1, kD, kD, kC, kEps),
              0);
    EXPECT_EQ(last(), "Qwen35GdnLayerTP: in-projection shard shape does not match the packed layout.");
    // The packed widths do not fit these head sizes either, but the equality of the two is tested
    // first and decides the message.
    EXPECT_EQ(VXGgml_Qwen35GdnLayerTP(x.data(), kH, 2, s.norm.data(), s.in_proj.p, 0, kH, Shard::kP,
                                      uint64_t(s.in_proj.n * 4), s.conv_w.data(), s.dt_bias.data(), s.A.data(),
                                      s.ssm_norm.data(), s.conv_state.p, s.delta_state.p, out.data(), Shard::kP,
                                      3 * kD, kD, kD, 1, 1, 128, 64, kC, kEps),
              0);
    EXPECT_EQ(last(), "Qwen35GdnLayerTP: head_k_dim must equal head_v_dim.");
    // 2 x Hk x Dk + Hv x Dv convolution channels leave 64 bits.
    EXPECT_EQ(VXGgml_Qwen35GdnLayerTP(x.data(), kH, 2, s.norm.data(), s.in_proj.p, 0, kH, Shard::kP,
                                      uint64_t(s.in_proj.n * 4), s.conv_w.data(), s.dt_bias.data(), s.A.data(),
                                      s.ssm_norm.data(), s.conv_state.p, s.delta_state.p, out.data(), Shard::kP,
                                      3 * kD, kD, kD, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, kC, kEps),
              0);
    EXPECT_EQ(last(), "Qwen35GdnLayerTP: packed layout dimensions are inconsistent.");
    // The byte count is 0 as well, yet the null test comes before the shape test.
    EXPECT_EQ(VXGgml_Qwen35GdnLayerTP(x.data(), kH, 2, s.norm.data(), nullptr, 0, kH, Shard::kP, 0,
                                      s.conv_w.data(), s.dt_bias.data(), s.A.data(), s.ssm_norm.data(),
                                      s.conv_state.p, s.delta_state.p, out.data(), Shard::kP, 3 * kD, kD, kD, 1, 1,
                                      kD, kD, kC, kEps),
              0);
    EXPECT_EQ(last(), "Qwen35GdnLayerTP: null pointer argument.");
}

}  // namespace
