// Spans over two loopback ranks; each test runs in a child of its own, since the ranks
// are set up once per process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "graphops/tensor_parallel.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/graph_reorder.h"
#include "testing/capture_output.h"
#include "testing/q4e_model.h"
#include "testing/q4e_span_kit.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Q4eModel;
using vxg_test::Q4eSpanKit;

// Checks token spans split over two loopback ranks, and the state a failed call leaves behind.
// Each test body runs in a child process and reports through its exit status: 0 when every check
// held, otherwise a small code naming the step that failed, which the parent compares with 0. Rank
// plans are built one rank at a time and then executed together, and the result is compared with a
// one-rank run within a tolerance. The other tests force errors to see that the process-wide
// switches are put back, or capture standard error to look for the trace lines.
bool near(const std::vector<float>& a, const std::vector<float>& b, double tol) {
    if (a.size() != b.size()) return false;
    // Written as a negated <= so that a NaN on either side counts as a difference. The tolerance
    // grows with the expected value: with tol 1e-4 and b = 3, a may be off by 4e-4.
    for (size_t i = 0; i < a.size(); ++i)
        if (!(std::fabs(a[i] - b[i]) <= tol * (1 + std::fabs(b[i])))) return false;
    return true;
}

// Expert and shared widths that split evenly over two ranks.
vxg_test::Q4eDims even_dims() {
    vxg_test::Q4eDims d;
    // Halved per rank below, 6 gives each rank 3 rows.
    d.F = 6;
    d.S = 6;
    return d;
}

// Runs the same inputs through a single-rank kit and through two half-width plans, then compares
// the logits. The calls cover positions 0..3, 4 and 5, so the later ones depend on the state that
// the earlier ones left in both kits.
TEST(Q4eSpanPlans, TwoRanksOfFeedForwardRowsEqualOneRank) {
    const int status = vxg_test::run_in_child([] {
        if (!vxg_test::ensure_test_backend()) return 90;
        if (VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 2) != 1) return 2;
        // The same weights: every rank reads its rows of the full matrices.
        Q4eModel ranked(31, even_dims()), single(31, even_dims());
        Q4eSpanKit a(ranked, {1, 0}), b(single, {1, 0});
        const auto& d = ranked.d;
        int start = 0;
        for (int T : {4, 1, 1}) {
            const auto h0 = vxg_test::q4e_hidden(20 + T + start, T, d);
            // The single run gets its own copy of the input, as do both ranks, so that a run that
            // writes into its hidden rows cannot change what the others start from.
            std::vector<float> hb = h0, lb;
            Q4eSpanKit::Call one;
            one.head = true;
            if (b.run(hb, T, start, &lb, one) != 1) return 3;
            std::vector<void*> plans(2, nullptr);
            std::vector<std::vector<float>> h(2, h0), logits(2);
            // Both plans must exist before either is executed, so this loop only builds. The
            // active device selects the rank being built, and each rank fills its own plan slot,
            // hidden rows and logits.
            for (int rank = 0; rank < 2; ++rank) {
                VXGgml_SetActiveDevice(rank);
                Q4eSpanKit::Call share = one;
                share.F = d.F / 2;
                share.S = d.S / 2;
                share.plan = &plans[size_t(rank)];
                if (a.run(h[size_t(rank)], T, start, &logits[size_t(rank)], share) != 1) return 4;
                if (!plans[size_t(rank)]) return 5;
            }
            VXGgml_SetActiveDevice(0);
            if (logits[0] != std::vector<float>(size_t(d.vocab), 0.0f)) return 6;  // a plan computes nothing
            if (VXGgml_TensorParallelExecutePlans(plans.data(), 2) != 1) return 7;
            // Only rank 0's logits are compared. The tolerance leaves room for sums split over
            // ranks to round differently from a single pass.
            if (!near(logits[0], lb, 1e-4)) return 8;
            start += T;
        }
        // A stored matrix with fewer rows than the rank's slice is refused by the builder.
        std::vector<VXGgmlQwen4ExpFfnArgs> narrow = a.ffn;
        // Room for 2 rows of H four-byte values, while the share below asks for S / 2 = 3 rows.
        narrow[0].shared_gate_bytes = uint64_t(d.H) * 2 * 4;
        a.ffn = narrow;
        void* plan = nullptr;
        Q4eSpanKit::Call share;
        share.F = d.F / 2;
        share.S = d.S / 2;
        share.plan = &plan;
        std::vector<float> h = vxg_test::q4e_hidden(1, 1, d);
        // Rank 1 rather than 0, so that the later check on the active rank tells a restored rank
        // from one reset to 0.
        VXGgml_SetActiveDevice(1);
        if (a.run(h, 1, start, nullptr, share) != 0) return 9;
        if (std::string(VXGgml_GetLastError()) != "qwen4exp token span: qwen4exp TP: invalid stored FFN row range")
            return 10;
        // The builder threw: the switches of the call are gone with it.
        if (vxg::g_active_rank != 1 || vxg::q4e::g_q4e_tp_partials || vxg::q4e::g_q4e_row_kernels.on ||
            vxg::g_graph_reorder_suppress_depth != 0 || plan)
            return 11;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Sets marker values, makes the call fail and demands the same values afterwards, once through the
// direct entry point and once through the one that builds a plan.
TEST(Q4eSpanPlans, AThrowingCallLeavesRankAndSwitchesAsTheyWere) {
    const int status = vxg_test::run_in_child([] {
        if (!vxg_test::ensure_test_backend()) return 90;
        if (VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 2) != 1) return 2;
        Q4eModel m(32);
        Q4eSpanKit kit(m, {0});
        vxg_test::Q4eQsaLayer qsa(m.d, 4, 1);
        // A negative coordinate: the position plan throws after the switches are set.
        std::vector<int> history = vxg_test::q4e_linear_history(3);
        history[4] = -1;
        // Marker values: a call that merely cleared the row-kernel switches instead of restoring
        // them would turn on to false and be caught by return 6.
        const vxg::q4e::Q4eRowKernels before{3, 7, true};
        for (bool plan_mode : {false, true}) {
            // Set anew in each round, so that the plan round does not depend on what the direct
            // round left behind.
            VXGgml_SetActiveDevice(0);
            vxg::q4e::g_q4e_row_kernels = before;
            vxg::q4e::g_q4e_prefill_combine = true;
            void* plan = nullptr;
            std::vector<float> h = vxg_test::q4e_hidden(1, 3, m.d);
            // device 1 is resolved as the rank: the span switches to it for the call.
            const auto mask = vxg_test::q4e_causal_mask(3, 3, 0);
            const auto& d = m.d;
            // Both entry points get the same arguments, and the Tp form takes the plan slot in
            // addition. In the direct round plan is never passed, so the final null check matters
            // for the plan round only.
            int ok = plan_mode
                         ? VXGgml_Qwen4ExpTokenSpanTp(kit.ffn.data(), kit.gdn.data(), kit.attn.data(), kit.kinds.data(),
                                                      0, 1, h.data(), mask.data(), d.H, d.n, d.M, 3, d.Dk, d.Dv, d.Hk,
                                                      d.Hv, d.C, d.D, d.Hq, d.Hkv, d.R, 3, 0, d.rot, d.rope_base,
                                                      d.rope_scale, d.attn_scale, d.E, d.K, d.F, d.S, d.eps, 0,
                                                      nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, -1, 1,
                                                      nullptr, 1, &qsa.args, history.data(), 3, &plan)
                         : VXGgml_Qwen4ExpTokenSpan(kit.ffn.data(), kit.gdn.data(), kit.attn.data(), kit.kinds.data(),
                                                    0, 1, h.data(), mask.data(), d.H, d.n, d.M, 3, d.Dk, d.Dv, d.Hk,
                                                    d.Hv, d.C, d.D, d.Hq, d.Hkv, d.R, 3, 0, d.rot, d.rope_base,
                                                    d.rope_scale, d.attn_scale, d.E, d.K, d.F, d.S, d.eps, 0, nullptr,
                                                    nullptr, nullptr, 0, nullptr, nullptr, nullptr, -1, 1, nullptr, 1,
                                                    &qsa.args, history.data(), 3);
            if (ok != 0) return 3;
            if (std::string(VXGgml_GetLastError()) != "qwen4exp token span: qwen4exp QSA: negative coordinate")
                return 4;
            const auto& rk = vxg::q4e::g_q4e_row_kernels;
            // The call ran for device 1, yet the rank chosen before it must be active again.
            if (vxg::g_active_rank != 0) return 5;
            if (rk.rows != before.rows || rk.base != before.base || rk.on != before.on) return 6;
            if (!vxg::q4e::g_q4e_prefill_combine || vxg::q4e::g_q4e_tp_partials) return 7;
            if (vxg::g_graph_reorder_suppress_depth != 0) return 8;
            if (plan) return 9;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// The switches are read once per process: the child sets them before the first span.
TEST(Q4eSpanDiagnostics, TraceListsProbesAndEveryLayerOutput) {
    const int status = vxg_test::run_in_child([] {
        setenv("VX_Q4E_SPAN_TRACE", "1", 1);
        setenv("VX_Q4E_PHASE", "1", 1);
        if (!vxg_test::ensure_test_backend()) return 90;
        Q4eModel m(36);
        Q4eSpanKit kit(m, {1, 0});
        std::vector<float> h = vxg_test::q4e_hidden(1, 1, m.d);
        int ok = 0;
        // The lambda stores the result through its reference to ok, so the status and the captured
        // text come from the same run.
        std::string text = vxg_test::capture_output(stderr, [&] { ok = kit.run(h, 1, 0); });
        if (ok != 1) return 2;
        // Each piece is searched for on its own, so their order is not checked. " 3:" stands for
        // output index 3: a span of two layers lists at least four outputs.
        for (const char* want : {"[q4e-gdn0] build pos=0: mixed=", " proj=", "[q4e-probe] scores ne=[1,1,2]",
                                 "[q4e-probe] probs ", "[q4e-probe] attn ", "[q4e-trace] span 0..2 T=1 pos=0: 0:",
                                 " 3:"})
            if (text.find(want) == std::string::npos) return 3;
        // Three rows at position 1 continue after the single row at position 0. This call must
        // give the phase line but no attention probes.
        std::vector<float> rows = vxg_test::q4e_hidden(2, 3, m.d);
        text = vxg_test::capture_output(stderr, [&] { ok = kit.run(rows, 3, 1); });
        if (ok != 1) return 4;
        if (text.find("[q4e-phase] span 0..2 T=3: nodes=") == std::string::npos) return 5;
        if (text.find("[q4e-probe]") != std::string::npos) return 6;  // probes only for one row
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
