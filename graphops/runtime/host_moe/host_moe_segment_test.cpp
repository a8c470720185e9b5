/*
 * Checks that running a graph in pieces, with experts computed on the host, gives the same numbers
 * as running it whole on the device. A small two-layer routed model is built twice from the same
 * seeded values: once with expert nodes in the graph, once with placeholders and segments that
 * describe the host work. The piecewise run needs its cuts planned before it is executed. A second
 * test feeds broken plans and bindings and checks that each is refused, with the caller's tag in
 * the error text where it is read.
 */
#include "runtime/host_moe/host_moe_segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "graphops.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "runtime/moe/moe_ffn_graph.h"
#include "testing/graph_test_util.h"
#include "testing/moe_reference.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::MoeCase;
using vxg_test::MoeData;
using vxg_test::MoeWeights;

// Two layers, so that the host result of the first feeds the routing and experts of the second in
// a later piece.
constexpr int kLayers = 2;

// Two routed layers: h = x + b; router picks top-k of softmax(R h); x' = h + experts(h).
// With on_host the expert part is a placeholder input that the host fills.
struct TwoLayerGraph {
    vxg::ContextHandle ctx;
    vxg::BufferHandle buffer;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    ggml_tensor* out = nullptr;
    std::vector<ggml_tensor*> biases, routers;
    std::vector<std::vector<ggml_tensor*>> experts;  // gate, up, down per layer
    std::vector<vxg::HostMoeSegment> segments;
};

// Both variants share the bias, routing and weight nodes; only the expert part differs. The
// segments are filled only on the host route and the expert tensors only on the device route, so
// callers must use the list that matches on_host.
TwoLayerGraph build(const MoeCase& c, const std::vector<MoeWeights>& w, const std::vector<MoeData>& d, bool on_host) {
    TwoLayerGraph g;
    g.ctx = vxg_test::make_graph_context();
    ggml_context* ctx = g.ctx.get();
    g.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.hidden, c.tokens);
    ggml_tensor* x = g.x;
    g.graph = ggml_new_graph_custom(ctx, 1024, false);
    for (int l = 0; l < kLayers; ++l) {
        ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.hidden);
        ggml_tensor* r = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.hidden, c.experts);
        g.biases.push_back(b);
        g.routers.push_back(r);
        ggml_tensor* h = ggml_add(ctx, x, b);
        // The router has one row of hidden values per expert, so the logits come out as experts by
        // tokens.
        ggml_tensor* logits = ggml_mul_mat(ctx, r, h);
        // The top-k result is a view into the full sort, whose rows are longer than the k kept.
        // The copy makes it dense, which the host step's binding check demands.
        ggml_tensor* ids = ggml_cont(ctx, ggml_argsort_top_k(ctx, logits, c.used));
        ggml_tensor* probs = ggml_soft_max(ctx, logits);
        // Viewing the probabilities as rows of one element lets get_rows pick them by expert id
        // for each token. The result has shape 1 by used by tokens and is flattened to used by
        // tokens, matching the ids.
        ggml_tensor* weights =
            ggml_reshape_2d(ctx, ggml_get_rows(ctx, ggml_reshape_3d(ctx, probs, 1, c.experts, c.tokens), ids), c.used,
                            c.tokens);
        ggml_tensor* moe = nullptr;
        if (on_host) {
            // On this route no later node depends on the ids or weights, since the placeholder has
            // no sources. Without these two calls they would be missing from the graph and
            // planning would fail. Expanding them here also places them ahead of the addition that
            // reads the placeholder.
            ggml_build_forward_expand(g.graph, ids);
            ggml_build_forward_expand(g.graph, weights);
            // A leaf rather than a node: nothing in the graph computes it, and the executor fills
            // it between two pieces.
            moe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.hidden, c.tokens);
            ggml_set_input(moe);
            vxg::HostMoeSegment s = vxg_test::moe_host_segment(c, d[l], w[l]);
            s.layer = l;
            // The host reads h, the value after the bias, which is the same tensor the device
            // experts take.
            s.input = h, s.ids = ids, s.weights = weights, s.output = moe;
            g.segments.push_back(s);
        } else {
            ggml_tensor* gate = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.hidden, c.width, c.experts);
            ggml_tensor* up = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.hidden, c.width, c.experts);
            ggml_tensor* down = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.width, c.hidden, c.experts);
            g.experts.push_back({gate, up, down});
            // The middle dimension of 1 is broadcast over the chosen experts, so each token's
            // vector meets all its used experts. Gate and up then give width by used by tokens,
            // and down brings that back to hidden by used by tokens.
            ggml_tensor* xr = ggml_reshape_3d(ctx, h, c.hidden, 1, c.tokens);
            ggml_tensor* a = ggml_swiglu_split(ctx, ggml_mul_mat_id(ctx, gate, xr, ids), ggml_mul_mat_id(ctx, up, xr, ids));
            // The weights get a leading dimension of 1 so that each scales a whole expert output
            // before the outputs are summed.
            ggml_tensor* z = ggml_mul(ctx, ggml_mul_mat_id(ctx, down, a, ids),
                                      ggml_reshape_3d(ctx, weights, 1, c.used, c.tokens));
            moe = vxg::build_expert_aggregation(ctx, z, c.hidden, c.used, c.tokens);
        }
        x = ggml_add(ctx, h, moe);
    }
    g.out = x;
    ggml_set_output(g.out);
    ggml_build_forward_expand(g.graph, g.out);
    // Gives each tensor of the context its own memory instead of reusing it between nodes, so the
    // boundary tensors can still be read after their piece has run.
    g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, vxg::active_backend()));
    return g;
}

struct Model {
    MoeCase c;
    std::vector<MoeData> data;
    std::vector<MoeWeights> weights;
    std::vector<std::vector<float>> biases, routers;
    std::vector<float> x;
};

// Builds the shared values from fixed seeds, so failures repeat. Expert seeds depend on rows and
// layer: 3 rows give 30 and 31. Width equals hidden here, while used stays below experts so the
// routing has a real choice.
Model make_model(int rows) {
    Model m;
    m.c.tokens = rows;
    m.c.hidden = 64;
    m.c.width = 64;
    m.c.experts = 6;
    m.c.used = 2;
    m.data.resize(kLayers);
    m.weights.resize(kLayers);
    for (int l = 0; l < kLayers; ++l) {
        MoeCase lc = m.c;
        lc.seed = unsigned(10 * rows + l);
        m.data[l] = vxg_test::make_moe_data(lc);
        // F32 encoding keeps the host weights at the same precision as the tensors uploaded to the
        // device graph.
        vxg_test::encode_moe_weights(lc, m.data[l], GGML_TYPE_F32, m.weights[l]);
        m.biases.push_back(vxg_test::seeded_values(size_t(m.c.hidden), 100 + l, -0.1f, 0.1f));
        m.routers.push_back(vxg_test::seeded_values(size_t(m.c.hidden) * m.c.experts, 200 + l));
    }
    m.x = vxg_test::seeded_values(size_t(rows) * m.c.hidden, 300 + rows);
    return m;
}

// Fills what both variants have in common; expert tensors of the device graph are uploaded
// separately by the test.
void upload_common(TwoLayerGraph& g, const Model& m) {
    vxg_test::upload_values(g.x, m.x);
    for (int l = 0; l < kLayers; ++l) {
        vxg_test::upload_values(g.biases[l], m.biases[l]);
        vxg_test::upload_values(g.routers[l], m.routers[l]);
    }
}

class HostMoeSegments : public vxg_test::BackendTest {};

// Piecewise execution with host-computed experts equals the whole graph on the device:
// one decode row (decode team), several decode rows (team, one job), prefill rows (graph fallback).
TEST_F(HostMoeSegments, PiecewiseEqualsWholeGraph) {
    struct Case {
        int rows;
        bool decode_rows;
    };
    for (Case k : {Case{1, true}, Case{3, true}, Case{5, false}}) {
        const Model m = make_model(k.rows);
        TwoLayerGraph whole = build(m.c, m.weights, m.data, false);
        ASSERT_TRUE(whole.buffer);
        upload_common(whole, m);
        for (int l = 0; l < kLayers; ++l) {
            vxg_test::upload_values(whole.experts[l][0], m.data[l].gate);
            vxg_test::upload_values(whole.experts[l][1], m.data[l].up);
            vxg_test::upload_values(whole.experts[l][2], m.data[l].down);
        }
        ASSERT_EQ(ggml_backend_graph_compute(vxg::active_backend(), whole.graph), GGML_STATUS_SUCCESS);
        const std::vector<float> expected = vxg_test::download_values(whole.out);

        TwoLayerGraph pieces = build(m.c, m.weights, m.data, true);
        ASSERT_TRUE(pieces.buffer);
        // Set after building, because this flag selects the route for several rows: true tries the
        // decode team, false goes to the graph fallback.
        for (auto& s : pieces.segments) s.decode_rows = k.decode_rows;
        upload_common(pieces, m);
        std::vector<int> ends;
        ASSERT_TRUE(vxg::host_moe_build_segment_ends(pieces.graph, pieces.segments, ends, "Test runner"))
            << VXGgml_GetLastError();
        // One cut per layer plus the tail, so 3 here.
        ASSERT_EQ(ends.size(), size_t(kLayers + 1));
        // The null backend makes the executor use the active one, the same that ran the whole
        // graph.
        ASSERT_TRUE(vxg::host_moe_execute_segments(pieces.graph, pieces.segments, ends, "Test runner", nullptr))
            << VXGgml_GetLastError();
        const std::vector<float> got = vxg_test::download_values(pieces.out);
        ASSERT_EQ(got.size(), expected.size());
        // F32 experts either way; the host's SiLU (libm exp) and ggml's differ by an ulp or
        // two, carried through dots of 64 and two layers: ~1e-6 of values of a few units.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-4) << "rows " << k.rows << " at " << i;
    }
}

// Starts from a valid one-row graph and spoils one thing at a time. The tag differs from case to
// case, so an error left over from an earlier call cannot satisfy a later text check.
TEST_F(HostMoeSegments, PlanFailuresNameTheTag) {
    const Model m = make_model(1);
    TwoLayerGraph g = build(m.c, m.weights, m.data, true);
    ASSERT_TRUE(g.buffer);
    std::vector<int> ends;

    std::vector<vxg::HostMoeSegment> missing = g.segments;
    missing[1].weights = g.x;  // a leaf, not a node
    EXPECT_FALSE(vxg::host_moe_build_segment_ends(g.graph, missing, ends, "Runner A"));
    EXPECT_EQ(std::string(VXGgml_GetLastError()), "Runner A: host-MoE boundary tensor missing from the graph.");
    // Segment 0 was planned before segment 1 failed, so this shows that a partial plan is cleared.
    EXPECT_TRUE(ends.empty());

    // The same segment twice yields the same cut twice, and a cut must be greater than the one
    // before it.
    std::vector<vxg::HostMoeSegment> twice = {g.segments[0], g.segments[0]};
    EXPECT_FALSE(vxg::host_moe_build_segment_ends(g.graph, twice, ends, "Runner B"));
    EXPECT_EQ(std::string(VXGgml_GetLastError()), "Runner B: host-MoE segments are not in graph order.");

    EXPECT_FALSE(vxg::host_moe_execute_segments(g.graph, g.segments, {}, "Runner C", nullptr));
    EXPECT_EQ(std::string(VXGgml_GetLastError()), "Runner C: empty host-MoE segment plan.");

    std::vector<float> out;
    vxg::HostMoeSegment unbound = g.segments[0];
    unbound.output = nullptr;
    EXPECT_FALSE(vxg::host_moe_compute_segment(unbound, out, "Runner D", nullptr, false, nullptr));
    EXPECT_EQ(std::string(VXGgml_GetLastError()), "Runner D: incomplete host-MoE segment binding.");
    vxg::HostMoeSegment short_ids = g.segments[0];
    // One id takes 4 bytes, but one row with 2 used experts needs 8, so the size check refuses it
    // although type and layout are right.
    short_ids.ids = ggml_view_1d(g.ctx.get(), g.segments[0].ids, 1, 0);
    EXPECT_FALSE(vxg::host_moe_compute_segment(short_ids, out, "Runner F", nullptr, false, nullptr));
    vxg::HostMoeSegment too_many_rows = g.segments[0];
    too_many_rows.rows = 2;  // more rows than the tensors hold
    EXPECT_FALSE(vxg::host_moe_compute_segment(too_many_rows, out, "Runner E", nullptr, false, nullptr));
    EXPECT_EQ(std::string(VXGgml_GetLastError()), "Runner E: incomplete host-MoE segment binding.");
}

}  // namespace
