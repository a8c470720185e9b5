// The Qwen 3.5 decode as plans over two loopback ranks of the switch type (the CPU
// standing in), each rank holding half of the routed experts, against one rank. Rank 1
// holds zero output projections elsewhere, so the cross-rank sums of the blocks add
// exactly the routed experts of rank 1 to rank 0's whole model. Loopback set-up changes
// process state: every case runs in a child.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "graphops.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/gemma4_model.h"
#include "testing/qwen35_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Qwen35Geometry;
using vxg_test::Qwen35Model;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "2", 0) == 0;
// The Q8_0 head quantizes its activations: a flipped rounding moves a logit by ~1e-2.
constexpr double kLogitTol = 2e-2, kStateTol = 1e-4;

void zero(const void* p, uint64_t bytes) {
    if (p) std::memset(const_cast<void*>(p), 0, size_t(bytes));
}

// Rank 1 contributes only its experts: every other summed product is zero.
void keep_only_experts(Qwen35Model& m) {
    for (VXGgmlQwen35LayerDesc& d : m.records()) {
        zero(d.wo, d.wo_shape.bytes);
        zero(d.ssm_out, d.ssm_out_shape.bytes);
        zero(d.ffn_down, d.ffn_down_shape.bytes);
        zero(d.ffn_down_shexp, d.ffn_down_shexp_shape.bytes);
    }
}

double state_diff(const Qwen35Model& a, const Qwen35Model& b) {
    double worst = 0;
    for (int l = 0; l < a.n_layers(); ++l) {
        const bool attention = a.specs()[size_t(l)].kind == 0;
        const size_t n = attention ? a.cache_floats() : a.state_floats();
        const float* x = attention ? a.k_cache(l) : a.ssm_state(l);
        const float* y = attention ? b.k_cache(l) : b.ssm_state(l);
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, double(std::fabs(x[i] - y[i])));
    }
    return worst;
}

int two_ranks_equal_one(bool host_experts) {
    return vxg_test::run_in_child([&] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 90;
        if (VXGgml_TensorParallelInitLoopback(vxg::kBackendCuda, 2) != 1) return 91;
        Qwen35Model one(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 31);
        Qwen35Model rank0(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 31);
        Qwen35Model rank1(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 31);
        keep_only_experts(rank1);
        for (Qwen35Model* m : {&one, &rank0, &rank1})
            for (VXGgmlQwen35LayerDesc& d : m->records()) d.experts_on_host = host_experts && d.is_moe;
        Qwen35Model* ranks[2] = {&rank0, &rank1};
        for (int p = 0; p < 4; ++p) {
            std::vector<float> x(size_t(one.geometry().n_embd));
            for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.29 * double(i) + 0.7 * p));
            std::vector<float> h = x, want;
            VXGgml_SetActiveDevice(0);
            if (one.decode(p, h, want) != 1) return 10;
            void* plans[2] = {nullptr, nullptr};
            std::vector<float> hidden[2] = {x, x}, got[2];
            for (int r = 0; r < 2; ++r) {
                VXGgml_SetActiveDevice(r);
                if (ranks[r]->decode_plan(p, hidden[r], got[r], 2, &plans[r]) != 1 || !plans[r]) return 20 + r;
            }
            VXGgml_SetActiveDevice(0);
            if (VXGgml_TensorParallelExecutePlans(plans, 2) != 1) return 30;
            if (!(vxg_test::max_scaled_diff(got[0], std::vector<double>(want.begin(), want.end())) < kLogitTol))
                return 40 + p;
        }
        if (!(state_diff(one, rank0) < kStateTol)) return 50;
        VXGgml_Qwen35ResetDecodeCache();
        return 0;
    });
}

TEST(Qwen35DecodeTp, TwoRanksWithShardedExpertsEqualOneRank) { EXPECT_EQ(two_ranks_equal_one(false), 0); }

TEST(Qwen35DecodeTp, TwoRanksWithHostExpertsEqualOneRank) { EXPECT_EQ(two_ranks_equal_one(true), 0); }

}  // namespace
