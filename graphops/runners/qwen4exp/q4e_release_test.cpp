/*
 * Checks that releasing resident states frees them, drops the kept graphs and lets a sequence
 * start over from its host state, and that a drop by record address hits just the matching slots.
 * Two tests run real blocks, GDN on slot 2 and feed-forward on slot 3, then inspect the device's
 * state map and slots. The last test fills slot fields by hand and builds no graph. States and
 * slots are shared between tests, so the teardown releases them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graphops/api.h"
#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runners/qwen4exp/q4e_release.h"
#include "runtime/core/runtime_state.h"
#include "testing/q4e_model.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg::q4e;
using vxg_test::Q4eModel;

class Q4eRelease : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        VXGgml_Qwen4ExpReleaseAllSeqState();
        vxg_test::BackendTest::TearDown();
    }
};

// Building a std::string from a null pointer is undefined, so a missing error becomes an empty
// string.
std::string last_error() { return VXGgml_GetLastError() ? VXGgml_GetLastError() : ""; }

// Runs one token row through the GDN block in place: h is the input and then the output. A return
// of 1 means success.
int gdn(Q4eModel& m, std::vector<float>& h, int slot) {
    const auto& d = m.d;
    return VXGgml_Qwen4ExpGdnBlock(&m.gdn, h.data(), d.H, d.n, d.M, 1, d.Dk, d.Dv, d.eps, d.Hk, d.Hv, d.C, slot);
}

int ffn(Q4eModel& m, std::vector<float>& h, int slot) {
    const auto& d = m.d;
    return VXGgml_Qwen4ExpFfnBlock(&m.ffn, h.data(), d.H, d.n, d.M, 1, d.E, d.K, d.eps, d.F, d.S, slot);
}

TEST_F(Q4eRelease, ReleasingAHeldStateFreesItAndDropsTheKeptGraphs) {
    Q4eModel m(51);
    std::vector<float> h = vxg_test::q4e_hidden(1, 1, m.d);
    ASSERT_EQ(gdn(m, h, 2), 1) << last_error();
    ASSERT_EQ(ffn(m, h, 3), 1) << last_error();
    float unheld = 0;
    // The first address keys no state and the second keys the GDN state, so the count passed below
    // decides whether a real holder is included.
    const void* holders[] = {&unheld, m.gdn.conv_state};
    // Nothing to release keeps every graph.
    VXGgml_Qwen4ExpReleaseSeqState(holders, 0);
    // The lookup misses on every rank, so nothing is erased and the cache reset is skipped.
    VXGgml_Qwen4ExpReleaseSeqState(holders, 1);
    EXPECT_TRUE(q4e_dev().slots[kQ4eGdn][2].valid);
    EXPECT_TRUE(q4e_dev().slots[kQ4eFfn][3].valid);
    ASSERT_NE(q4e_seq_state_find(m.gdn.conv_state), nullptr);

    VXGgml_Qwen4ExpReleaseSeqState(holders, 2);
    EXPECT_EQ(q4e_seq_state_find(m.gdn.conv_state), nullptr);
    EXPECT_FALSE(q4e_dev().slots[kQ4eGdn][2].valid);
    // The feed-forward slot goes too, because one erased state resets the whole cache instead of
    // picking slots by record.
    EXPECT_FALSE(q4e_dev().slots[kQ4eFfn][3].valid);
    EXPECT_EQ(vxg::g_active_rank, 0);
    // The sequence starts over from its host state.
    std::vector<double> conv(m.conv_state.begin(), m.conv_state.end());
    // Copies, because the reference advances the states it is given.
    std::vector<double> delta(m.delta_state.begin(), m.delta_state.end());
    const auto h0 = vxg_test::q4e_hidden(2, 1, m.d);
    std::vector<float> again = h0;
    // The input differs from the first step's, and state left over from that step would pull the
    // output away from the reference.
    ASSERT_EQ(gdn(m, again, 2), 1) << last_error();
    const auto ref = vxg_test::q4e_ref_gdn(m, h0, 1, conv, delta);
    // The block's Q8_0 product quantises activations the reference keeps.
    for (size_t i = 0; i < ref[0].size(); ++i) ASSERT_NEAR(again[i], ref[0][i], 2e-3 * (1 + std::fabs(ref[0][i])));
}

TEST_F(Q4eRelease, ReleaseAllEmptiesEveryRanksStates) {
    Q4eModel m(52);
    std::vector<float> h = vxg_test::q4e_hidden(1, 1, m.d);
    ASSERT_EQ(gdn(m, h, 2), 1) << last_error();
    // The address of h is merely a unique key here; this adds a second state that no graph was
    // built over.
    ASSERT_NE(q4e_seq_state(&h, 64), nullptr);
    VXGgml_Qwen4ExpReleaseAllSeqState();
    EXPECT_TRUE(q4e_dev().states.empty());
    EXPECT_FALSE(q4e_dev().slots[kQ4eGdn][2].valid);
}

// Which kept graphs a sequence's records reach.
TEST_F(Q4eRelease, DropHolderGraphsMatchesSlotsByTheirRecords) {
    // One record more than the 128 a drop covers, so that attn[128] is a real address just past
    // the range.
    static VXGgmlQwen4ExpAttnArgs attn[129];
    static VXGgmlQwen4ExpGdnArgs gdn_records[129];
    static VXGgmlQwen4ExpPleArgs ple[2];
    const char* attn_base = reinterpret_cast<const char*>(attn);
    struct Case {
        const char* what;
        int kind;
        const void* record;  // block slots
        const void *span_attn, *span_gdn, *span_ple;
        const void *arg_attn, *arg_gdn, *arg_ple;
        bool dropped;
    };
    // With 192-byte attention records, attn[127] lies at offset 24384, below the limit of 24576,
    // while attn[128] lies exactly on it. Offset 8 is no multiple of 192. A record before the base
    // must fail the order check first, since the unsigned difference would wrap.
    const Case cases[] = {
        {"attention record in the array", kQ4eAttn, &attn[127], nullptr, nullptr, nullptr, attn, nullptr, nullptr,
         true},
        {"attention record past 128", kQ4eAttn, &attn[128], nullptr, nullptr, nullptr, attn, nullptr, nullptr, false},
        {"attention record off the stride", kQ4eAttn, attn_base + 8, nullptr, nullptr, nullptr, attn, nullptr, nullptr,
         false},
        {"attention record before the array", kQ4eAttn, &attn[0], nullptr, nullptr, nullptr, &attn[1], nullptr, nullptr,
         false},
        {"GDN record in the array", kQ4eGdn, &gdn_records[5], nullptr, nullptr, nullptr, nullptr, gdn_records, nullptr,
         true},
        {"GDN record, attention array given", kQ4eGdn, &gdn_records[0], nullptr, nullptr, nullptr, gdn_records, nullptr,
         nullptr, false},
        {"feed-forward slot", kQ4eFfn, &attn[0], nullptr, nullptr, nullptr, attn, gdn_records, ple, false},
        {"span over the attention array", kQ4eSpan, nullptr, attn, gdn_records, nullptr, attn, nullptr, nullptr, true},
        {"span over the GDN array", kQ4eSpan, nullptr, &attn[1], gdn_records, nullptr, attn, gdn_records, nullptr,
         true},
        {"span over the PLE record", kQ4eSpan, nullptr, nullptr, nullptr, &ple[0], nullptr, nullptr, &ple[0], true},
        {"span over other records", kQ4eSpan, nullptr, &attn[1], nullptr, &ple[1], attn, gdn_records, &ple[0], false},
        {"span without arrays, null arguments", kQ4eSpan, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
         false},
    };
    for (const Case& c : cases) {
        Qwen4ExpFfnCache& s = q4e_dev().slots[c.kind][9];
        s.valid = true;
        s.record = c.record;
        s.span_attn = c.span_attn;
        s.span_gdn = c.span_gdn;
        s.span_ple = c.span_ple;
        q4e_drop_holder_graphs(c.arg_attn, c.arg_gdn, c.arg_ple);
        EXPECT_EQ(!s.valid, c.dropped) << c.what;
        // Slots the drop rightly left alone are still marked valid with invented addresses, so
        // they are cleared here.
        s.reset_graph();
    }
}

}  // namespace
