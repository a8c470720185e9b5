/*
 * Tests the head, gated delta net and per-layer embedding builders one at a time on the active
 * backend. Each test passes its input values and a lambda that calls one builder to a shared
 * runner, which computes the graph and returns the output along with the inputs as they stand
 * afterwards. Head and embedding results are compared with reference code, while the delta net is
 * compared with itself, with and without its intermediates listed. Reading the inputs back lets
 * the embedding test check the state that its builder updates in place.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "runtime/graph/compute.h"
#include "runtime/memory/cache_pins.h"
#include "testing/model_weights.h"
#include "testing/q4e_model.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg::q4e;

using Build = std::function<ggml_tensor*(ggml_context*, ggml_cgraph*, Q4eBinder&, const std::vector<ggml_tensor*>&)>;

// One builder's graph on the rank's backend; inputs are F32 [ne0, ne1] filled from values.
// Returns the output, and each input read back after the compute.
struct BuilderRun {
    std::vector<float> out;
    std::vector<std::vector<float>> inputs_after;
};

// Inputs reach the build callback in the order given, always as three-dimensional tensors, so
// callers reshape where a builder wants a matrix. All tensors die with the context on return; only
// the copied values in the result outlive the run.
BuilderRun run_builder(const std::vector<std::pair<std::array<int64_t, 3>, std::vector<float>>>& inputs, const Build& build) {
    vxg::CachePinScope pins;
    vxg::ContextHandle ctx(ggml_init({ggml_graph_overhead() + 1024 * ggml_tensor_overhead(), nullptr, true}));
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    std::vector<ggml_tensor*> ins;
    for (const auto& [ne, v] : inputs) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, ne[0], ne[1], ne[2]);
        ggml_set_input(t);
        // The output flag on an input stops the allocator from giving its memory to a later node.
        // Without it, the values read back after the compute could belong to something else.
        ggml_set_output(t);
        ins.push_back(t);
    }
    Q4eBinder b;
    ggml_tensor* out = build(ctx.get(), graph, b, ins);
    ggml_set_output(out);
    // A builder may already have put side nodes into the graph, such as a state update. This adds
    // the output and whatever it still depends on.
    ggml_build_forward_expand(graph, out);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(vxg::active_backend()));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, graph));
    EXPECT_TRUE(b.flush());
    // Values can be set only after allocation, and must be in place before the compute.
    for (size_t i = 0; i < ins.size(); ++i) ggml_backend_tensor_set(ins[i], inputs[i].second.data(), 0, ggml_nbytes(ins[i]));
    EXPECT_EQ(vxg::graph_compute_checked(vxg::active_backend(), graph), GGML_STATUS_SUCCESS);
    BuilderRun r;
    r.out.resize(ggml_nelements(out));
    ggml_backend_tensor_get(out, r.out.data(), 0, ggml_nbytes(out));
    for (ggml_tensor* t : ins) {
        r.inputs_after.emplace_back(ggml_nelements(t));
        ggml_backend_tensor_get(t, r.inputs_after.back().data(), 0, ggml_nbytes(t));
    }
    ggml_gallocr_free(ga);
    return r;
}

// The tolerance is absolute for small values and relative for large ones: with tol 2e-3, a
// reference of 0 allows 0.002 and one of 4 allows 0.01. A failed assert leaves only this helper,
// so the calling test carries on.
void expect_rows(const std::vector<float>& got, const vxg_test::Rows& ref, double tol) {
    for (size_t t = 0; t < ref.size(); ++t)
        for (size_t i = 0; i < ref[t].size(); ++i)
            ASSERT_NEAR(got[t * ref[t].size() + i], ref[t][i], tol * (1 + std::fabs(ref[t][i]))) << t << "," << i;
}

class Q4eNodes : public vxg_test::BackendTest {};

TEST_F(Q4eNodes, HeadCollapsesTheStreamsAndProjectsToTheVocabulary) {
    vxg_test::Q4eModel m(21);
    const auto& d = m.d;
    const int T = 3;
    const auto h = vxg_test::q4e_hidden(31, T, d);
    const BuilderRun r = run_builder({{{int64_t(d.n) * d.H, T, 1}, h}}, [&](ggml_context* ctx, ggml_cgraph*, Q4eBinder& b,
                                                                     const std::vector<ggml_tensor*>& in) {
        return q4e_nodes_head(ctx, b, m.head, ggml_reshape_2d(ctx, in[0], d.n * d.H, T), d.H, d.n, d.M, T, d.eps);
    });
    expect_rows(r.out, vxg_test::q4e_ref_head(m, h, T), 2e-3);
}

// Runs the same inputs through two builds, one with a list for the intermediates and one without.
// The outputs must match bit for bit, with no tolerance, and the listed tensors must come in a
// fixed order with fixed shapes.
TEST_F(Q4eNodes, GatedDeltaNetListsItsIntermediatesWithoutChangingTheResult) {
    vxg_test::Q4eModel m(22);
    const auto& d = m.d;
    const int T = 3;
    const int64_t ch = d.channels();
    const std::vector<std::pair<std::array<int64_t, 3>, std::vector<float>>> inputs = {
        {{int64_t(d.n) * d.H, T, 1}, vxg_test::q4e_hidden(32, T, d)},
        {{d.C - 1, ch, 1}, m.conv_state},
        {{d.Dv, d.Dv, d.Hv}, m.delta_state}};
    // These pointers dangle once the second run returns, so the check at the end uses the shapes
    // saved during the build.
    std::vector<ggml_tensor*> listed;
    std::vector<std::array<int64_t, 3>> listed_shapes;
    // Returns a build callback for the given list. The pointer is captured by value because the
    // parameter is gone by the time the runner calls the lambda; the rest lives in the test body
    // and can be held by reference.
    auto build = [&](std::vector<ggml_tensor*>* outputs) {
        return [&, outputs](ggml_context* ctx, ggml_cgraph*, Q4eBinder& b, const std::vector<ggml_tensor*>& in) {
            // The new states are dropped: they never enter the graph, so this test says nothing
            // about their values.
            Q4eGdnWriteback wb;
            ggml_tensor* out = q4e_nodes_gdn(ctx, b, m.gdn, ggml_reshape_2d(ctx, in[0], d.n * d.H, T), in[1], in[2],
                                             d.H, d.n, d.M, T, d.Dk, d.Dv, d.Hk, d.Hv, d.C, d.eps, wb, outputs);
            if (outputs)
                for (ggml_tensor* t : *outputs) {
                    EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_OUTPUT);
                    listed_shapes.push_back({t->ne[0], t->ne[1], t->ne[2]});  // the context goes with the run
                }
            return out;
        };
    };
    const BuilderRun plain = run_builder(inputs, build(nullptr));
    const BuilderRun probed = run_builder(inputs, build(&listed));
    EXPECT_EQ(plain.out, probed.out);  // the same graph; listing outputs changes no op
    // mixed, qkv, activated convolution, delta output, projection.
    const std::vector<std::array<int64_t, 3>> shapes = {
        {d.H, T, 1}, {ch, T, 1}, {ch, T, 1}, {d.Dv, d.Hv, T}, {d.H, T, 1}};
    EXPECT_EQ(listed_shapes, shapes);
}

// Compares both the output and the advanced state with the reference for several splits of rows
// into sequences. A convolution that read across a sequence border would show up in the cases with
// two sequences.
TEST_F(Q4eNodes, PerLayerEmbeddingConvolvesEachSequenceOverItsStateAndAdvancesIt) {
    vxg_test::Q4eModel m(22);
    const auto& d = m.d;
    const int nH = d.n * d.H, P = d.gap * (d.taps - 1);
    // Pairs of rows per sequence and sequence count. For 3 and 2 there are 6 rows: 0 to 2 belong
    // to the first sequence, 3 to 5 to the second.
    for (const auto [rps, seqs] : {std::pair{3, 1}, std::pair{1, 2}, std::pair{3, 2}}) {
        const int w = rps * seqs;
        const auto h = vxg_test::q4e_hidden(40 + w, w, d);
        const auto rows = vxg_test::seeded_values(size_t(w) * d.H, 50 + w);
        const auto st = vxg_test::seeded_values(size_t(nH) * P * seqs, 60 + w, 0.5f);
        // The reference gets its own copy of the starting state, in double precision, and the
        // graph gets st. Both begin from the same values.
        std::vector<double> ref_state(st.begin(), st.end());
        const BuilderRun r = run_builder({{{nH, w, 1}, h}, {{d.H, w, 1}, rows}, {{nH, P, seqs}, st}},
                                  [&](ggml_context* ctx, ggml_cgraph* g, Q4eBinder& b,
                                      const std::vector<ggml_tensor*>& in) {
                                      // With no copies list the builder adds the state update to
                                      // the graph itself, so the plain compute also overwrites the
                                      // third input.
                                      return q4e_nodes_ple(ctx, g, b, m.ple, ggml_reshape_2d(ctx, in[0], nH, w),
                                                           ggml_reshape_2d(ctx, in[1], d.H, w), in[2], d.H, d.n, rps,
                                                           seqs, d.eps, nullptr);
                                  });
        // Q8_0 products whose activations the reference does not quantise.
        expect_rows(r.out, vxg_test::q4e_ref_ple(m, h, rows, rps, seqs, ref_state), 2e-3);
        // By now the reference call above has advanced ref_state, so it is held against the third
        // input as read back after the compute. Running this loop first would compare against the
        // old state.
        for (size_t i = 0; i < ref_state.size(); ++i)
            ASSERT_NEAR(r.inputs_after[2][i], ref_state[i], 2e-3 * (1 + std::fabs(ref_state[i]))) << rps << " " << i;
    }
}

}  // namespace
