// The kept mixture-of-experts decode graphs of the replaying backend types (the CPU
// standing in for type 3): replays with device and CPU experts against the double model,
// the plans' cut points, and two-rank plans of heads, feed-forward rows and expert width.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "runners/gemma4/gemma4_moe_decode_cache.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/gemma4_model.h"
#include "testing/gemma4_moe_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_gemma4::G4MoEDecodeCache;
using vxg_gemma4::g_g4moe_pools;
using vxg_test::G4MoeModel;
using vxg_test::G4MoeReference;
using vxg_test::G4MoeSpec;
using vxg_test::max_scaled_diff;

// Few threads in both pools: the CPU experts' own pool spinning beside the backend's
// slows both down on a shared machine.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0 && setenv("VX_CPU_MOE_THREADS", "2", 0) == 0;

// Against the double model as in the rebuilt decode's tests.
constexpr double kTol = 2e-2;
// Two ranks sum in another order; a flipped rounding of a quantized activation adds more.
constexpr double kRankTol = 2e-3;

int run_standin(const std::function<int()>& body) {
    return vxg_test::run_in_child([&] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 90;
        return body();
    });
}

std::vector<G4MoEDecodeCache*> kept(int rank = 0) {
    std::vector<G4MoEDecodeCache*> out;
    for (G4MoEDecodeCache& s : g_g4moe_pools[rank].slots)
        if (s.in_use) out.push_back(&s);
    return out;
}

// Positions 0 .. n - 1 against the double model, one kept slot throughout.
int decode_kept(G4MoeModel& m, int n) {
    G4MoeReference ref(m);
    const auto x = m.inputs(n, 21);
    G4MoEDecodeCache* first = nullptr;
    for (int p = 0; p < n; ++p) {
        const auto want = ref.step(p, x[size_t(p)]);
        std::vector<float> h = x[size_t(p)], logits;
        if (m.decode(p, h, logits) != 1) return 10;
        if (max_scaled_diff(logits, want.logits) > kTol) return 11;
        const auto k = kept();
        if (k.size() != 1) return 12;
        if (!first) first = k[0];
        if (k[0] != first) return 13;
    }
    return 0;
}

TEST(Gemma4MoEDecodeKept, ReplaysWithDeviceAndCpuExpertsMatchTheDoubleModel) {
    const int status = run_standin([] {
        {
            G4MoeModel m(G4MoeSpec::standard());
            if (int r = decode_kept(m, 10)) return r;
            if (!kept()[0]->segments.empty()) return 20;
        }
        VXGgml_Gemma4MoEResetDecodeCache();
        if (!kept().empty()) return 21;
        G4MoeSpec spec = G4MoeSpec::standard();
        for (auto& l : spec.layers) l.host = true;
        G4MoeModel m(spec);
        // The replays run the kept host segments.
        if (int r = decode_kept(m, 3)) return 30 + r;
        if (kept()[0]->segments.size() != 2 || kept()[0]->ends.size() != 3) return 22;
        // A refused call leaves the kept graph in place.
        std::vector<float> h(64, 0.1f), logits;
        std::vector<VXGgmlGemma4MoeLayerDesc> bad = m.records();
        bad[1].n_expert_used = 0;
        if (VXGgml_Gemma4MoEModelDecode(bad.data(), 2, h.data(), 64, 3, nullptr, 0.0f, 0, nullptr, 0, 0, 0, 0,
                                        nullptr, 1, nullptr) != 0)
            return 23;
        if (kept().size() != 1) return 24;
        VXGgml_Gemma4MoEResetDecodeCache();
        return kept().empty() ? 0 : 25;
    });
    EXPECT_EQ(status, 0);
}

// Device experts: the attention output, the dense branch and the experts' sum per layer;
// CPU experts: the first two and the layer's host segment.
TEST(Gemma4MoEDecodeKept, PlansCutThreeTimesPerLayerOrTwiceAroundAHostSegment) {
    const int status = run_standin([] {
        if (VXGgml_TensorParallelInitLoopback(vxg::kBackendCuda, 2) != 1) return 2;
        for (bool host : {false, true}) {
            G4MoeSpec spec = G4MoeSpec::standard();
            for (auto& l : spec.layers) l.host = host;
            G4MoeModel m(spec);
            std::vector<float> h = m.inputs(1, 3)[0], logits;
            void* plan = nullptr;
            if (m.decode(0, h, logits, true, &plan, 0, 2) != 1) return 3;
            const auto k = kept();
            if (k.size() != 1 || plan != &k[0]->plan) return 4;
            const vxg::TpRankPlan& p = k[0]->plan;
            int cuts = 0, segments = 0;
            for (size_t i = 0; i < p.boundary.size(); ++i) {
                cuts += p.boundary[i] ? 1 : 0;
                segments += p.moe_index[i] >= 0 ? 1 : 0;
            }
            if (cuts != (host ? 4 : 6) || segments != (host ? 2 : 0)) return 5;
            if (p.host_moe_segments.size() != size_t(segments)) return 6;
            // The replay hands the same plan over.
            void* again = nullptr;
            if (m.decode(0, h, logits, true, &again, 0, 2) != 1 || again != plan) return 7;
            VXGgml_Gemma4MoEResetDecodeCache();
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4MoEDecodeKept, TwoRankPlansOfHeadsFeedForwardRowsAndExpertWidthEqualOneRank) {
    const int status = run_standin([] {
        if (VXGgml_TensorParallelInitLoopback(vxg::kBackendCuda, 2) != 1) return 2;
        G4MoeModel m(G4MoeSpec::standard());
        const auto x = m.inputs(5, 8);
        for (int p = 0; p < 5; ++p) {
            std::vector<float> h1 = x[size_t(p)], one;
            if (m.decode(p, h1, one) != 1) return 3;
            std::vector<void*> plans(2, nullptr);
            std::vector<std::vector<float>> h(2, x[size_t(p)]), logits(2);
            for (int rank = 0; rank < 2; ++rank) {
                VXGgml_SetActiveDevice(rank);
                if (m.decode(p, h[size_t(rank)], logits[size_t(rank)], true, &plans[size_t(rank)], rank, 2) != 1)
                    return 4;
                if (!plans[size_t(rank)]) return 5;
            }
            VXGgml_SetActiveDevice(0);
            if (VXGgml_TensorParallelExecutePlans(plans.data(), 2) != 1) return 6;
            if (max_scaled_diff(logits[0], std::vector<double>(one.begin(), one.end())) > kRankTol) return 7;
        }
        VXGgml_Gemma4MoEResetDecodeCache();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
