// The verification as plans over two loopback ranks: each rank routes among its own half
// of the experts and rank 1 holds zero output projections, so the executor's sums give
// the one-rank model; against the double model. Loopback set-up changes process state,
// hence a binary of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "graphops.h"
#include "testing/gemma4_model.h"
#include "testing/qwen35_model.h"
#include "testing/qwen35_verify_call.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::max_abs_diff;
using vxg_test::max_scaled_diff;
using vxg_test::Qwen35Geometry;
using vxg_test::Qwen35Model;
using vxg_test::Qwen35Reference;
using vxg_test::Qwen35VerifyCall;

// A thread count set from outside takes precedence, since the last argument forbids overwriting.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;
// The logit bound applies to a scaled difference, the other to absolute differences of hidden
// rows, captures and states.
constexpr double kLogitTol = 2e-2, kStateTol = 2e-4;

// Caller memory of rank 1: zeroed output projections and its own caches and states.
struct RankOneMemory {
    // Owns the blocks that rank 1's layer records point to, so it has to stay alive until the last
    // plan using them has run.
    std::vector<void*> blocks;
    ~RankOneMemory() {
        for (void* p : blocks) VXGgml_AlignedFree(p);
    }
    // With zero set, src gives just the type, and the block comes back cleared at the same size.
    template <class T>
    T* copy(const T* src, size_t bytes, bool zero) {
        void* p = VXGgml_AlignedAlloc(bytes);
        if (zero) std::memset(p, 0, bytes);
        else std::memcpy(p, src, bytes);
        blocks.push_back(p);
        return static_cast<T*>(p);
    }
};

// Builds rank 1's layer records from the model's own, replacing the pointers that must differ
// between the ranks and sharing the other weights.
std::vector<VXGgmlQwen35LayerDesc> rank_one_records(Qwen35Model& m, RankOneMemory& mem) {
    std::vector<VXGgmlQwen35LayerDesc> r = m.records();
    const size_t cache = m.cache_floats() * sizeof(float);
    for (int l = 0; l < m.n_layers(); ++l) {
        VXGgmlQwen35LayerDesc& d = r[size_t(l)];
        // The executor adds the block outputs of both ranks, so anything computed in full on both
        // would count twice. Zero projections make rank 1 add nothing for attention, delta-net,
        // dense and shared-expert outputs. The routed experts keep their weights, as each rank
        // contributes its own half.
        if (d.wo) d.wo = mem.copy(d.wo, d.wo_shape.bytes, true);
        if (d.ssm_out) d.ssm_out = mem.copy(d.ssm_out, d.ssm_out_shape.bytes, true);
        if (d.ffn_down) d.ffn_down = mem.copy(d.ffn_down, d.ffn_down_shape.bytes, true);
        if (d.ffn_down_shexp) d.ffn_down_shexp = mem.copy(d.ffn_down_shexp, d.ffn_down_shexp_shape.bytes, true);
        // Caches and states are copied with their contents, so both ranks start from the same
        // history yet write to memory of their own.
        if (d.k_cache) {
            d.k_cache = mem.copy(static_cast<float*>(d.k_cache), cache, false);
            d.v_cache = mem.copy(static_cast<float*>(d.v_cache), cache, false);
        }
        if (d.conv_state) {
            d.conv_state = mem.copy(d.conv_state, m.conv_floats() * sizeof(float), false);
            d.ssm_state = mem.copy(d.ssm_state, m.state_floats() * sizeof(float), false);
            // The result buffers start at zero, so a state that the run failed to write would show
            // up in the comparison.
            d.conv_state_out = mem.copy(d.conv_state, m.conv_floats() * sizeof(float), true);
            d.ssm_state_out = mem.copy(d.ssm_state, m.state_floats() * sizeof(float), true);
        }
    }
    return r;
}

class Qwen35VerifyPlans : public vxg_test::BackendTest {
protected:
    void SetUp() override {
        vxg_test::BackendTest::SetUp();
        // Captures what the loopback set-up prints to stderr, keeping it out of the test's output.
        testing::internal::CaptureStderr();
        ASSERT_EQ(VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 2), 1) << VXGgml_GetLastError();
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        VXGgml_Qwen35ReleaseVerifyTpGraphs();
        // The test switches the active device, so device 0 is selected again at the end.
        VXGgml_SetActiveDevice(0);
    }
};

TEST_F(Qwen35VerifyPlans, ExpertShardedPlansEqualOneRank) {
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 41);
    Qwen35Reference ref(m);
    vxg_test::Qwen35StateOut out;
    vxg_test::qwen35_route_state_out(m, out);
    RankOneMemory mem;
    const std::vector<VXGgmlQwen35LayerDesc> base = m.records(), shard = rank_one_records(m, mem);
    // The second step continues from the first one's caches and states, which also tests what the
    // first step left behind.
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        Qwen35VerifyCall c[2];
        void* plans[2] = {nullptr, nullptr};
        for (int r = 0; r < 2; ++r) {
            // Step 0 fills cache rows 2 to 5 and step 1 rows 6 to 9.
            c[r].position = 2 + 4 * step;
            c[r].n_rows = 4;
            c[r].want_hidden = true;
            c[r].capture_layers = {1};
            c[r].hidden = vxg_test::qwen35_verify_rows(m.geometry(), 4, step);
            c[r].tp_degree = 2;
            c[r].plan = &plans[r];
            // The device and the records must both belong to rank r before its call, since the
            // plan is built for them. The call hands back a plan, and the results are there only
            // after both plans have been executed together.
            ASSERT_EQ(VXGgml_SetActiveDevice(r), 1);
            m.records() = r == 0 ? base : shard;
            ASSERT_EQ(vxg_test::qwen35_verify(m, c[r]), 1) << VXGgml_GetLastError();
            ASSERT_NE(plans[r], nullptr);
        }
        // The model's own records return before the reference is computed, so rank 1's zeroed
        // projections cannot leak into it.
        m.records() = base;
        ASSERT_EQ(VXGgml_SetActiveDevice(0), 1);
        ASSERT_EQ(VXGgml_TensorParallelExecutePlans(plans, 2), 1) << VXGgml_GetLastError();
        // The reference lives outside the loop and carries its states from step to step, like the
        // ranks.
        const auto want = vxg_test::qwen35_verify_reference(m, ref, c[0]);
        const int V = m.geometry().n_vocab, E = m.geometry().n_embd;
        for (int i = 0; i < 4; ++i) {
            const std::vector<float> got(c[0].logits.begin() + i * V, c[0].logits.begin() + (i + 1) * V);
            EXPECT_LT(max_scaled_diff(got, want.rows[size_t(i)].logits), kLogitTol) << "row " << i;
            EXPECT_LT(max_abs_diff(c[0].hidden_out.data() + i * E, want.rows[size_t(i)].normed, size_t(E)), kStateTol);
            // A capture of layer 1 is the residual entering that layer, hence the comparison with
            // layer_inputs[1].
            EXPECT_LT(max_abs_diff(c[0].captures.data() + i * E, want.rows[size_t(i)].layer_inputs[1], size_t(E)),
                      kStateTol);
        }
        const std::vector<int> rec = vxg_test::qwen35_delta_layers(m);
        for (size_t d = 0; d < rec.size(); ++d) {
            // The convolution state is checked on rank 0 and the delta-net state on rank 1: both
            // ranks see the same summed residual, so each must reach the state of the whole model.
            EXPECT_LT(max_abs_diff(out.conv[d].data(), ref.conv_state(rec[d]), m.conv_floats()), kStateTol);
            EXPECT_LT(max_abs_diff(shard[size_t(rec[d])].ssm_state_out, ref.ssm_state(rec[d]), m.state_floats()),
                      kStateTol);
            // The next step reads the advanced states from the host.
            std::memcpy(m.conv_state(rec[d]), out.conv[d].data(), m.conv_floats() * sizeof(float));
            std::memcpy(m.ssm_state(rec[d]), out.ssm[d].data(), m.state_floats() * sizeof(float));
            // Rank 1 has its own host memory and needs the same hand-over from result to input.
            std::memcpy(shard[size_t(rec[d])].conv_state, shard[size_t(rec[d])].conv_state_out,
                        m.conv_floats() * sizeof(float));
            std::memcpy(shard[size_t(rec[d])].ssm_state, shard[size_t(rec[d])].ssm_state_out,
                        m.state_floats() * sizeof(float));
        }
    }
}

}  // namespace
