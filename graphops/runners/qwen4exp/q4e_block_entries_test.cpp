#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graphops/api.h"
#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runtime/core/runtime_state.h"
#include "testing/q4e_fixture.h"
#include "testing/q4e_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Q4eModel;
using vxg_test::Rows;

// Graphs of thousands of small nodes wait at a barrier per node: few threads keep them quick.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

class Q4eBlocks : public vxg_test::Q4eBackendTest {};

std::string last_error() { return VXGgml_GetLastError() ? VXGgml_GetLastError() : ""; }

void expect_rows(const std::vector<float>& got, const Rows& ref, double tol, const char* what) {
    for (size_t t = 0; t < ref.size(); ++t)
        for (size_t i = 0; i < ref[t].size(); ++i)
            ASSERT_NEAR(got[t * ref[t].size() + i], ref[t][i], tol * (1 + std::fabs(ref[t][i])))
                << what << " row " << t << " value " << i;
}

int ffn(Q4eModel& m, std::vector<float>& h, int T, int slot, int K = -1, float eps = -1) {
    const auto& d = m.d;
    return VXGgml_Qwen4ExpFfnBlock(&m.ffn, h.data(), d.H, d.n, d.M, T, d.E, K < 0 ? d.K : K, eps < 0 ? d.eps : eps,
                                   d.F, d.S, slot);
}

int gdn(Q4eModel& m, std::vector<float>& h, int T, int slot) {
    const auto& d = m.d;
    return VXGgml_Qwen4ExpGdnBlock(&m.gdn, h.data(), d.H, d.n, d.M, T, d.Dk, d.Dv, d.eps, d.Hk, d.Hv, d.C, slot);
}

int attn(Q4eModel& m, std::vector<float>& h, int T, int start, int slot, int visible = -1, int padded = -1) {
    const auto& d = m.d;
    const int L = visible < 0 ? start + T : visible;
    const auto mask = vxg_test::q4e_causal_mask(T, std::max(padded < 0 ? L : padded, 1), start);
    return VXGgml_Qwen4ExpAttnBlock(&m.attn, h.data(), mask.data(), d.H, d.n, d.M, T, d.D, d.rope_base, d.rope_scale,
                                    d.attn_scale, d.eps, d.Hq, d.Hkv, d.R, L, start, d.rot, slot);
}


// One Q8_0 matrix per block; the reference reads its stored weights, not the activations
// the product quantises to 1/254 of their block's max.
constexpr double kTol = 2e-3;

TEST_F(Q4eBlocks, FeedForwardMatchesReferenceAndReplaysTheSameBits) {
    Q4eModel m(11);
    for (int T : {1, 5}) {
        const auto h0 = vxg_test::q4e_hidden(100 + T, T, m.d);
        std::vector<float> built = h0, replayed = h0, unkept = h0;
        ASSERT_EQ(ffn(m, built, T, 3), 1) << last_error();
        expect_rows(built, vxg_test::q4e_ref_ffn(m, h0, T, m.d.K, m.d.eps), kTol, "ffn");
        ASSERT_EQ(ffn(m, replayed, T, 3), 1) << last_error();
        // A replay and a transient build of the same graph over the same shapes.
        EXPECT_EQ(std::memcmp(built.data(), replayed.data(), built.size() * 4), 0) << T;
        ASSERT_EQ(ffn(m, unkept, T, 128), 1) << last_error();
        EXPECT_EQ(std::memcmp(built.data(), unkept.data(), built.size() * 4), 0) << T;
    }
    EXPECT_FALSE(vxg::q4e::q4e_dev().slots[vxg::q4e::kQ4eFfn][127].valid);
}

TEST_F(Q4eBlocks, FeedForwardOfMoreUsedExpertsThanTheFixedGraphHolds) {
    // 1400 routed outputs added one by one make more tensors than the block's fixed 2048.
    vxg_test::Q4eDims d;
    d.E = d.K = 1400;
    Q4eModel m(14, d);
    const auto h0 = vxg_test::q4e_hidden(3, 1, m.d);
    std::vector<float> h = h0;
    ASSERT_EQ(ffn(m, h, 1, -1), 1) << last_error();
    expect_rows(h, vxg_test::q4e_ref_ffn(m, h0, 1, m.d.K, m.d.eps), kTol, "ffn");
}

TEST_F(Q4eBlocks, FeedForwardSlotRebuildsWhenABakedInValueChanges) {
    Q4eModel m(12);
    const auto h0 = vxg_test::q4e_hidden(5, 5, m.d);
    std::vector<float> a = h0, b = h0, c = h0;
    ASSERT_EQ(ffn(m, a, 5, 0), 1) << last_error();
    ASSERT_EQ(ffn(m, b, 5, 0, 1), 1) << last_error();
    expect_rows(b, vxg_test::q4e_ref_ffn(m, h0, 5, 1, m.d.eps), kTol, "K=1");
    ASSERT_EQ(ffn(m, c, 5, 0, 2, 0.5f), 1) << last_error();
    expect_rows(c, vxg_test::q4e_ref_ffn(m, h0, 5, 2, 0.5f), kTol, "eps");
}

TEST_F(Q4eBlocks, RefusesRecordsTheBlockCannotRun) {
    Q4eModel m(13);
    std::vector<float> h = vxg_test::q4e_hidden(1, 1, m.d);
    const std::vector<float> h0 = h;
    EXPECT_EQ(VXGgml_Qwen4ExpFfnBlock(nullptr, h.data(), 32, 2, 4, 1, 4, 2, 1e-5f, 6, 5, 0), 0);
    EXPECT_EQ(last_error(), "qwen4exp FFN block: null args.");
    m.ffn.host_experts = 1;
    EXPECT_EQ(ffn(m, h, 1, 0), 0);
    EXPECT_EQ(last_error(), "qwen4exp FFN block: a layer whose experts run on the host (--n-cpu-moe) runs only "
                            "inside the token span.");
    m.ffn.host_experts = 0;
    m.ffn.expert_down_bytes -= 1;
    EXPECT_EQ(ffn(m, h, 1, 0), 0);
    EXPECT_EQ(last_error(), "qwen4exp FFN block: invalid weight storage.");
    m.ffn.expert_down_bytes += 1;
    m.gdn.qkv_bytes += 4;
    EXPECT_EQ(gdn(m, h, 1, 0), 0);
    EXPECT_EQ(last_error(), "qwen4exp GDN block: invalid weight storage.");
    m.gdn.qkv_bytes -= 4;
    // 2 x Hk x Dk + Hv x Dv channels leave 64 bits.
    EXPECT_EQ(VXGgml_Qwen4ExpGdnBlock(&m.gdn, h.data(), m.d.H, m.d.n, m.d.M, 1, INT32_MAX, INT32_MAX, m.d.eps,
                                      INT32_MAX, INT32_MAX, m.d.C, 0),
              0);
    EXPECT_EQ(last_error(), "qwen4exp GDN block: invalid geometry.");
    m.attn.output_bytes -= 4;
    EXPECT_EQ(attn(m, h, 1, 0, 0), 0);
    EXPECT_EQ(last_error(), "qwen4exp attn block: invalid weight storage.");
    m.attn.output_bytes += 4;
    struct Case { int T, start, visible; };
    for (const Case c : {Case{1, -1, 1}, Case{2, 15, 17}, Case{1, 3, 17}, Case{1, 16, 16}}) {
        std::vector<float> hh = vxg_test::q4e_hidden(1, c.T, m.d);
        EXPECT_EQ(attn(m, hh, c.T, c.start, 0, c.visible), 0) << c.start;
        EXPECT_EQ(last_error(), "qwen4exp attn block: cache rows out of range.") << c.start;
    }
    EXPECT_EQ(h, h0);
    // Success leaves the last error as it was.
    ASSERT_EQ(ffn(m, h, 1, 0), 1);
    EXPECT_EQ(last_error(), "qwen4exp attn block: cache rows out of range.");
}

TEST_F(Q4eBlocks, GatedDeltaNetCarriesItsResidentStateAcrossCalls) {
    Q4eModel m(14);
    std::vector<double> conv(m.conv_state.begin(), m.conv_state.end());
    std::vector<double> delta(m.delta_state.begin(), m.delta_state.end());
    const std::vector<float> host_conv = m.conv_state, host_delta = m.delta_state;
    // Prefill of 5, then single steps: the later calls read the device state.
    for (int T : {5, 1, 1}) {
        const auto h0 = vxg_test::q4e_hidden(200 + T, T, m.d);
        std::vector<float> h = h0;
        ASSERT_EQ(gdn(m, h, T, 2), 1) << last_error();
        expect_rows(h, vxg_test::q4e_ref_gdn(m, h0, T, conv, delta), kTol, "gdn");
    }
    EXPECT_EQ(m.conv_state, host_conv);  // the host state is not written
    EXPECT_EQ(m.delta_state, host_delta);

    // Invalidated: a replay keeps using the device state, a build uploads the host's.
    VXGgml_Qwen4ExpInvalidateSeqState(m.gdn.conv_state);
    const auto h1 = vxg_test::q4e_hidden(300, 1, m.d);
    std::vector<float> replay = h1;
    ASSERT_EQ(gdn(m, replay, 1, 2), 1) << last_error();
    expect_rows(replay, vxg_test::q4e_ref_gdn(m, h1, 1, conv, delta), kTol, "replay after invalidate");
    std::vector<double> fresh_conv(host_conv.begin(), host_conv.end()), fresh_delta(host_delta.begin(), host_delta.end());
    VXGgml_Qwen4ExpInvalidateSeqState(m.gdn.conv_state);
    std::vector<float> rebuilt = h1;
    ASSERT_EQ(gdn(m, rebuilt, 1, 5), 1) << last_error();
    expect_rows(rebuilt, vxg_test::q4e_ref_gdn(m, h1, 1, fresh_conv, fresh_delta), kTol, "build after invalidate");
}

TEST_F(Q4eBlocks, AStateRegrownByAnotherSlotRebuildsTheGraphsThatUsedIt) {
    Q4eModel m(19);
    vxg_test::Q4eDims wide = m.d;
    wide.C = 9;  // a conv state past the first one's 256-byte rounding
    Q4eModel w(19, wide);
    // One host state, large enough for both shapes, holds the sequence.
    std::vector<float> holder(size_t(wide.C - 1) * wide.channels(), 0.25f);
    m.gdn.conv_state = holder.data();
    w.gdn.conv_state = holder.data();
    const auto h0 = vxg_test::q4e_hidden(8, 1, m.d);
    std::vector<float> a = h0;
    ASSERT_EQ(gdn(m, a, 1, 2), 1) << last_error();
    // The larger shape grows the resident state: the old buffer goes.
    std::vector<float> b = h0;
    ASSERT_EQ(gdn(w, b, 1, 3), 1) << last_error();
    // Slot 2 must not replay over the freed buffer; starting over from the host state
    // gives the first call's result again.
    VXGgml_Qwen4ExpInvalidateSeqState(m.gdn.conv_state);
    std::vector<float> c = h0;
    ASSERT_EQ(gdn(m, c, 1, 2), 1) << last_error();
    EXPECT_EQ(a, c);
}

TEST_F(Q4eBlocks, GatedDeltaNetWithoutSlotStartsFromTheHostStateAndKeepsNothing) {
    Q4eModel m(15);
    const auto h0 = vxg_test::q4e_hidden(7, 5, m.d);
    for (int round = 0; round < 2; ++round) {
        std::vector<double> conv(m.conv_state.begin(), m.conv_state.end());
        std::vector<double> delta(m.delta_state.begin(), m.delta_state.end());
        std::vector<float> h = h0;
        ASSERT_EQ(gdn(m, h, 5, 128), 1) << last_error();
        expect_rows(h, vxg_test::q4e_ref_gdn(m, h0, 5, conv, delta), kTol, "unkept gdn");
    }
    EXPECT_EQ(vxg::q4e::q4e_seq_state_find(m.gdn.conv_state), nullptr);
}

TEST_F(Q4eBlocks, AttentionPrefillThenDecodeMatchesReferenceAndReplays) {
    // Rotary widths: the whole head, and none at all (the heads pass unrotated).
    for (const int rot : {vxg_test::Q4eDims{}.D, 0}) {
        SCOPED_TRACE("rotary width " + std::to_string(rot));
        vxg_test::Q4eDims dims;
        dims.rot = rot;
        Q4eModel m(16, dims);
        std::vector<double> kc(size_t(m.d.Hkv) * m.d.R * m.d.D, 0.0), vc(kc.size(), 0.0);
        const auto p0 = vxg_test::q4e_hidden(400, 5, m.d);
        std::vector<float> p = p0;
        ASSERT_EQ(attn(m, p, 5, 0, 1), 1) << last_error();
        expect_rows(p, vxg_test::q4e_ref_attn(m, p0, 5, 0, kc, vc), kTol, "prefill");
        const auto d0 = vxg_test::q4e_hidden(401, 1, m.d);
        std::vector<float> step = d0, again = d0;
        ASSERT_EQ(attn(m, step, 1, 5, 1), 1) << last_error();
        expect_rows(step, vxg_test::q4e_ref_attn(m, d0, 1, 5, kc, vc), kTol, "decode");
        // The same token at the same row again: a replay of the kept graph.
        ASSERT_EQ(attn(m, again, 1, 5, 1), 1) << last_error();
        EXPECT_EQ(std::memcmp(step.data(), again.data(), step.size() * 4), 0);
    }
}

TEST_F(Q4eBlocks, HalfCachesAttendWithFlashOverThePaddedLength) {
    const vxg_test::Q4eDims dims = vxg_test::q4e_flash_dims();
    Q4eModel m(18, dims);
    std::vector<double> kc(size_t(dims.Hkv) * dims.R * dims.D, 0.0), vc(kc.size(), 0.0);
    const auto p0 = vxg_test::q4e_hidden(500, 5, m.d);
    std::vector<float> p = p0;
    // 5 visible rows padded to 256: the rows past them are masked off.
    ASSERT_EQ(attn(m, p, 5, 0, 6, 5, 256), 1) << last_error();
    expect_rows(p, vxg_test::q4e_ref_attn(m, p0, 5, 0, kc, vc), 1e-2, "flash prefill");
    const auto d0 = vxg_test::q4e_hidden(501, 1, m.d);
    std::vector<float> step = d0;
    ASSERT_EQ(attn(m, step, 1, 5, 6, 6, 256), 1) << last_error();
    expect_rows(step, vxg_test::q4e_ref_attn(m, d0, 1, 5, kc, vc), 1e-2, "flash decode");
}

// Verify rows: three rows at once, each attending over its own prefix, equal three
// one-row decodes and the reference.
TEST_F(Q4eBlocks, IndependentRowsAttendOverTheirOwnPrefixes) {
    struct Case {
        const char* what;
        vxg_test::Q4eDims dims;
        int padded;  // mask width of the three-row call; -1: the visible end
        double tol;
    };
    for (const Case& c :
         // Flash attention rounds the queries and rows it reads to F16 (2^-11) as well.
         {Case{"plain", vxg_test::Q4eDims{}, -1, kTol}, Case{"flash", vxg_test::q4e_flash_dims(), 256, 1e-2}}) {
        Q4eModel rows(19, c.dims), single(19, c.dims);
        std::vector<double> kc(size_t(c.dims.Hkv) * c.dims.R * c.dims.D, 0.0), vc(kc.size(), 0.0);
        const auto p0 = vxg_test::q4e_hidden(600, 2, rows.d);
        std::vector<float> p = p0, q = p0;
        ASSERT_EQ(attn(rows, p, 2, 0, 128, 2, c.padded), 1) << last_error();
        ASSERT_EQ(attn(single, q, 2, 0, 128, 2, c.padded), 1) << last_error();
        vxg_test::q4e_ref_attn(rows, p0, 2, 0, kc, vc);

        const auto h0 = vxg_test::q4e_hidden(601, 3, rows.d);
        std::vector<float> together = h0;
        vxg::q4e::q4e_independent_decode_rows(3);
        vxg::q4e::g_q4e_row_kernels.base = 5;
        ASSERT_EQ(attn(rows, together, 3, 2, 7, 5, c.padded), 1) << c.what << ": " << last_error();
        vxg::q4e::q4e_independent_decode_rows(1);
        std::vector<float> apart;
        for (int t = 0; t < 3; ++t) {
            std::vector<float> h(h0.begin() + size_t(t) * rows.d.n * rows.d.H,
                                 h0.begin() + size_t(t + 1) * rows.d.n * rows.d.H);
            ASSERT_EQ(attn(single, h, 1, 2 + t, 8, 3 + t, c.padded), 1) << c.what << ": " << last_error();
            apart.insert(apart.end(), h.begin(), h.end());
        }
        vxg::q4e::q4e_independent_decode_rows(0);
        expect_rows(together, vxg_test::q4e_ref_attn(rows, h0, 3, 2, kc, vc), c.tol, c.what);
        // Independent rows run each row through the kernels of a one-row call.
        EXPECT_EQ(std::memcmp(together.data(), apart.data(), apart.size() * 4), 0) << c.what;
    }
}

TEST_F(Q4eBlocks, ResetDropsEverySlotAndKeepsTheCallersRank) {
    Q4eModel m(17);
    std::vector<float> h = vxg_test::q4e_hidden(9, 1, m.d);
    ASSERT_EQ(ffn(m, h, 1, 4), 1) << last_error();
    ASSERT_TRUE(vxg::q4e::q4e_dev().slots[vxg::q4e::kQ4eFfn][4].valid);
    VXGgml_Qwen4ExpResetFfnCache();
    EXPECT_FALSE(vxg::q4e::q4e_dev().slots[vxg::q4e::kQ4eFfn][4].valid);
    EXPECT_EQ(vxg::g_active_rank, 0);
}

}  // namespace
