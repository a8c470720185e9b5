/*
 * Runs the attention node with block selection for one decode token and compares it with a
 * double-precision reference. A QsaLayer supplies seeded index weights and the earlier index rows,
 * fill_caches seeds the key and value caches, and run_attn builds, allocates and computes the
 * graph. It hands back the output, the block scores if the node made a choice, and the index cache
 * after the run. reference_scores recomputes the scores and the new index row by hand. fill_caches
 * has to come before run_attn, because the model's own caches and their double mirrors must start
 * equal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_qsa_plan.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "runtime/graph/compute.h"
#include "runtime/memory/cache_pins.h"
#include "testing/fused_block_fixtures.h"
#include "testing/layer_reference.h"
#include "testing/q4e_model.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg::q4e;
using vxg_test::Vec;

// One decode token at row 11 over 12 text rows in blocks of 4: three complete blocks,
// all of which the token may choose from.
constexpr int kI = 8, kHi = 2, kB = 4, kStart = 11, kL = 12;

// The args record holds raw pointers into this object's vectors, so the layer has to outlive the
// graph run and the vectors must not grow after construction. A copy would still point at the
// original's norms. The weights are 32 wide, which has to agree with the d.H that reference_scores
// passes to mat_vec.
struct QsaLayer {
    vxg_test::CallerWeight key = vxg_test::seeded_weight(GGML_TYPE_F32, 32, kI, 71, 0.5f);
    vxg_test::CallerWeight query = vxg_test::seeded_weight(GGML_TYPE_F32, 32, kI * kHi, 72, 0.5f);
    std::vector<float> key_norm, query_norm, index_cache;  // index cache [R][I], rows 0..10 set
    VXGgmlQwen4ExpQsaArgs args{};

    // R is the number of cache rows, and selected goes unchanged into args.selected_count. All
    // random values come from one generator in a fixed order, so adding a draw changes every value
    // after it.
    QsaLayer(int R, int selected) {
        std::mt19937 rng(78);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int i = 0; i < kI; ++i) key_norm.push_back(1.0f + 0.2f * u(rng));
        for (int i = 0; i < kI; ++i) query_norm.push_back(1.0f + 0.2f * u(rng));
        index_cache.assign(size_t(R) * kI, 0.0f);
        // Fills 11 * 8 = 88 floats. Row 11 stays zero, so a nonzero row there after the run can
        // only come from the node.
        for (size_t i = 0; i < size_t(kStart) * kI; ++i) index_cache[i] = u(rng);
        args.index_key = key.data();
        args.index_query = query.data();
        args.index_key_norm = key_norm.data();
        args.index_query_norm = query_norm.data();
        args.index_key_bytes = key.size();
        args.index_query_bytes = query.size();
        args.index_key_type = args.index_query_type = args.index_cache_type = GGML_TYPE_F32;
        args.index_width = kI;
        args.index_heads = kHi;
        args.block_size = kB;
        args.selected_count = selected;
        const int sections[4] = {2, 1, 1, 0};
        std::copy(sections, sections + 4, args.rotary_sections);
    }
};

// Scores stay empty when the node made no block choice. The index cache is read back whole, so
// that untouched rows can be checked too.
struct QsaRun {
    std::vector<float> out, scores, index_cache;
};

// Copies as many bytes as the tensor holds and does not compare sizes, so T must match the
// tensor's element type and v must have at least as many elements.
template <class T>
void set(ggml_tensor* t, const std::vector<T>& v) {
    if (!t->buffer) return;  // not in the graph: the plan goes unused without a choice
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// Builds a fresh graph for one token, so nothing but the model and layer carries over between
// calls. The order is fixed: create tensors, build the nodes, allocate, bind and fill, compute,
// and read back before the allocator is freed.
QsaRun run_attn(vxg_test::Q4eModel& m, QsaLayer& layer, const std::vector<float>& hidden) {
    const auto& d = m.d;
    vxg::CachePinScope pins;
    // The last argument turns off data allocation, so the context only needs room for the graph
    // and up to 1024 tensor headers. Tensor memory comes later from the graph allocator.
    vxg::ContextHandle ctx(ggml_init({ggml_graph_overhead() + 1024 * ggml_tensor_overhead(), nullptr, true}));
    ggml_context* c = ctx.get();
    ggml_cgraph* graph = ggml_new_graph(c);
    auto input = [&](ggml_type type, int64_t ne0, int64_t ne1 = 1) {
        ggml_tensor* t = ggml_new_tensor_2d(c, type, ne0, ne1);
        ggml_set_input(t);
        return t;
    };
    // With 12 visible rows, 12 cache rows and blocks of 4, the plan has 3 slots. The query at row
    // 11 has a frontier of 12, so blocks starting at 0, 4 and 8 all get bias 0 and compete on
    // score alone.
    const auto plan = q4e_qsa_plan([] {
        std::vector<int32_t> h;
        for (int r = 0; r < kL; ++r) h.insert(h.end(), {r, r, r});
        return h;
    }().data(), kL, kL, kStart, 1, kB);
    ggml_tensor* x = input(GGML_TYPE_F32, int64_t(d.n) * d.H);
    ggml_tensor* mask = input(GGML_TYPE_F16, kL);
    ggml_tensor* pos = input(GGML_TYPE_I32, 1);
    ggml_tensor* rows = input(GGML_TYPE_I64, 1);
    ggml_tensor* ic = input(GGML_TYPE_F32, kI, d.R);
    // Marked as an output so that the allocator does not reuse its memory for a later tensor; the
    // test reads it after the compute.
    ggml_set_output(ic);
    Q4eQsaGraph qsa;
    qsa.args = &layer.args;
    // The shapes follow the plan: 12 row entries, 3 * 4 = 12 gathered rows, 4 sections for each of
    // 3 blocks, 4 sections for one query, and one bias row of 3.
    qsa.inputs = {kB,
                  input(GGML_TYPE_I32, kL),
                  input(GGML_TYPE_I32, int64_t(plan.gather.size())),
                  input(GGML_TYPE_I32, 4 * plan.n_blocks),
                  input(GGML_TYPE_I32, 4),
                  input(GGML_TYPE_F32, plan.n_blocks, 1)};
    qsa.index_cache = ic;
    qsa.graph = graph;
    std::vector<ggml_tensor*> probes;
    qsa.probes = &probes;
    Q4eBinder b;
    // Filled by position, so reordering the fields of Q4eAttnGeometry could still compile here and
    // pass wrong values. The 1 is the single query token, and kL is the number of rows the mask
    // spans.
    const Q4eAttnGeometry g{d.H, d.n, d.M, 1, d.D, d.Hq, d.Hkv, d.R, kL, d.rot, d.rope_base, d.rope_scale,
                            d.attn_scale, d.eps, false};
    ggml_tensor* out = q4e_nodes_attn(c, b, m.attn, x, mask, pos, rows, g, nullptr, &qsa);
    ggml_set_output(out);
    ggml_build_forward_expand(graph, out);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(vxg::active_backend()));
    // Tensors that the graph does not reach get no buffer here, which is what set tests for. Data
    // can be written only after this step.
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, graph));
    EXPECT_TRUE(b.flush());
    set(x, hidden);
    set(mask, vxg_test::q4e_causal_mask(1, kL, kStart));
    set(pos, std::vector<int32_t>{kStart});
    set(rows, std::vector<int64_t>{kStart});
    set(ic, layer.index_cache);
    set(qsa.inputs.row_blocks, plan.row_blocks);
    set(qsa.inputs.gather, plan.gather);
    set(qsa.inputs.block_pos, plan.block_pos);
    set(qsa.inputs.query_pos, plan.query_pos);
    set(qsa.inputs.bias, plan.bias);
    EXPECT_EQ(vxg::graph_compute_checked(vxg::active_backend(), graph), GGML_STATUS_SUCCESS);
    auto get = [](ggml_tensor* t) {
        std::vector<float> v(ggml_nelements(t));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    };
    // The fourth probe holds the block scores; any other probe count is reported as no scores.
    // These reads must precede ggml_gallocr_free, which releases the memory behind the tensors.
    QsaRun r{get(out), probes.size() == 4 ? get(probes[3]) : std::vector<float>{}, get(ic)};
    ggml_gallocr_free(ga);
    return r;
}

// Rows 0 .. 10 of both caches hold earlier tokens; the doubles mirror them.
void fill_caches(vxg_test::Q4eModel& m, std::vector<double>& kc, std::vector<double>& vc) {
    std::mt19937 rng(74);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto* k = reinterpret_cast<float*>(m.key_cache);
    auto* v = reinterpret_cast<float*>(m.value_cache);
    for (int h = 0; h < m.d.Hkv; ++h)
        for (int r = 0; r < kStart; ++r)
            for (int i = 0; i < m.d.D; ++i) {
                // Head-major layout: R rows of D values for each head. The double takes the value
                // after it is stored as float, so both sides hold exactly the same number.
                const size_t at = (size_t(h) * m.d.R + r) * m.d.D + i;
                kc[at] = k[at] = u(rng);
                vc[at] = v[at] = u(rng);
            }
}

struct QsaReference {
    Vec new_key;
    std::vector<double> scores;  // per block
};

// Each head's query is normalised and rotated to position 11. Each block key is the mean of its
// four raw index rows, normalised and rotated to the block's first row. A block's score adds up
// the heads' dot products, with negative ones counted as zero.
QsaReference reference_scores(const vxg_test::Q4eModel& m, const QsaLayer& layer, const std::vector<float>& hidden) {
    const auto& d = m.d;
    const Vec mixed = vxg_test::q4e_ref_attn_mixed(m, hidden.data());
    QsaReference ref;
    // Kept without norm or rotation, because this raw form is what the tests expect in index row
    // 11.
    ref.new_key = vxg_test::mat_vec(layer.key.values, d.H, kI, mixed);
    const Vec qall = vxg_test::mat_vec(layer.query.values, d.H, kI * kHi, mixed);
    std::vector<Vec> queries;
    for (int h = 0; h < kHi; ++h) {
        // Head h owns values h * 8 up to (h + 1) * 8 of the projection, and both heads share one
        // norm vector of 8.
        Vec q = vxg_test::rms_norm(Vec(qall.begin() + h * kI, qall.begin() + (h + 1) * kI), layer.query_norm, d.eps);
        vxg_test::rope_neox(q.data(), d.rot, kStart, d.rope_base, d.rope_scale);
        queries.push_back(q);
    }
    for (int blk = 0; blk < kL / kB; ++blk) {
        Vec mean(kI, 0.0);
        // Block 2 covers rows 8 to 11. Row 11 is still zero in layer.index_cache, so its part
        // comes from the key computed for this token.
        for (int r = blk * kB; r < (blk + 1) * kB; ++r)
            for (int i = 0; i < kI; ++i)
                mean[i] += (r == kStart ? ref.new_key[i] : double(layer.index_cache[size_t(r) * kI + i])) / kB;
        Vec key = vxg_test::rms_norm(mean, layer.key_norm, d.eps);
        // The whole block takes one position, that of its first row: 0, 4 or 8. This equals
        // block_pos in the plan for plain text.
        vxg_test::rope_neox(key.data(), d.rot, blk * kB, d.rope_base, d.rope_scale);
        double s = 0;
        // Clamping per head keeps one head's disagreement from cancelling another's match:
        // products of 0.5 and -0.3 score 0.5, not 0.2.
        for (const Vec& q : queries) s += std::max(0.0, std::inner_product(key.begin(), key.end(), q.begin(), 0.0));
        ref.scores.push_back(s);
    }
    return ref;
}

// Bounds of 2e-3: the block's Q8_0 product quantises its activations, which the
// reference does not.
void expect_near(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test
    // carries on.
    ASSERT_EQ(got.size(), want.size()) << what;
    // The bound is absolute near zero and relative for large values: with tol 2e-3, a wanted value
    // of 3 allows 8e-3.
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " " << i;
}

class Q4eQsaNodes : public vxg_test::BackendTest {};

// Checks the choice in two steps, first the scores and then the output against a reference limited
// to the two best blocks. A last comparison makes sure the limit changes the result at all.
TEST_F(Q4eQsaNodes, TheTokenAttendsOnlyTheRowsOfItsBestBlocks) {
    vxg_test::Q4eModel m(23);
    std::vector<double> kc(size_t(m.d.Hkv) * m.d.R * m.d.D, 0.0), vc(kc.size(), 0.0);
    fill_caches(m, kc, vc);
    QsaLayer layer(m.d.R, /*selected=*/5);  // keeps B + 5 - 1 = 8 rows: two whole blocks
    const auto h0 = vxg_test::q4e_hidden(602, 1, m.d);
    const QsaRun r = run_attn(m, layer, h0);
    const QsaReference ref = reference_scores(m, layer, h0);
    expect_near(r.scores, ref.scores, 2e-3, "block scores");
    std::vector<int> order(ref.scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return ref.scores[a] > ref.scores[b]; });
    // If the second and third scores were closer than the node's error, it could rightly pick
    // another block than the reference, and the output check would fail for no real reason.
    ASSERT_GT(ref.scores[order[1]] - ref.scores[order[2]], 1e-2)
        << "the seeded blocks tie: " << ref.scores[0] << " " << ref.scores[1] << " " << ref.scores[2];
    // One row of flags for the single query. Row 11 gets no exception: it is kept only if block 2
    // is among the best two.
    std::vector<std::vector<bool>> kept(1, std::vector<bool>(m.d.R, false));
    for (int k = 0; k < 2; ++k)
        for (int r = order[k] * kB; r < (order[k] + 1) * kB; ++r) kept[0][r] = true;
    std::vector<float> out = r.out;
    const auto want = vxg_test::q4e_ref_attn(m, h0, 1, kStart, kc, vc, &kept);
    expect_near(out, want[0], 2e-3, "output");
    // The choice matters: attending every row gives another result.
    std::vector<double> kc_all = kc, vc_all = vc;
    const auto all = vxg_test::q4e_ref_attn(m, h0, 1, kStart, kc_all, vc_all);
    double apart = 0;
    // Takes the largest difference over the outputs. It must exceed 1e-2, well above the 2e-3 base
    // tolerance, or the output check could not tell a masked run from an unmasked one.
    for (size_t i = 0; i < all[0].size(); ++i) apart = std::max(apart, std::fabs(all[0][i] - want[0][i]));
    EXPECT_GT(apart, 1e-2);
    expect_near(std::vector<float>(r.index_cache.begin() + kStart * kI, r.index_cache.begin() + (kStart + 1) * kI),
                ref.new_key, 2e-3, "index row");
}

// Covers the path without a choice: no scores appear, the output equals plain attention over the
// visible rows, and the token's index row is still written for later tokens to use.
TEST_F(Q4eQsaNodes, TooFewRowsToChooseFromLeaveTheMaskAndStillWriteTheIndex) {
    vxg_test::Q4eModel m(24);
    std::vector<double> kc(size_t(m.d.Hkv) * m.d.R * m.d.D, 0.0), vc(kc.size(), 0.0);
    fill_caches(m, kc, vc);
    QsaLayer layer(m.d.R, /*selected=*/9);  // B + 9 > 12 visible rows
    const auto h0 = vxg_test::q4e_hidden(603, 1, m.d);
    const QsaRun r = run_attn(m, layer, h0);
    EXPECT_TRUE(r.scores.empty());
    expect_near(r.out, vxg_test::q4e_ref_attn(m, h0, 1, kStart, kc, vc)[0], 2e-3, "output");
    const QsaReference ref = reference_scores(m, layer, h0);
    expect_near(std::vector<float>(r.index_cache.begin() + kStart * kI, r.index_cache.begin() + (kStart + 1) * kI),
                ref.new_key, 2e-3, "index row");
    // Rows after 11 must be exactly zero, which shows that the write touched no row beyond its
    // own.
    for (size_t i = (kStart + 1) * kI; i < r.index_cache.size(); ++i) ASSERT_EQ(r.index_cache[i], 0.0f) << i;
}

// Builds the nodes only and never computes, so the tensors need shapes but no data.
TEST_F(Q4eQsaNodes, PlanInputsOfAnotherGeometryAreRefusedBeforeAnyNode) {
    vxg_test::Q4eModel m(27);
    const auto& d = m.d;
    QsaLayer layer(d.R, 5);
    vxg::ContextHandle ctx(ggml_init({ggml_graph_overhead() + 1024 * ggml_tensor_overhead(), nullptr, true}));
    ggml_context* c = ctx.get();
    const int64_t N = kL / kB;
    // With N = 3 this tries 4 and 2 while every other input fits 3 blocks. A check for only too
    // few or only too many blocks would let one of them through.
    for (int64_t bias_blocks : {N + 1, N - 1}) {
        Q4eQsaGraph qsa;
        qsa.args = &layer.args;
        qsa.inputs = {kB,
                      ggml_new_tensor_1d(c, GGML_TYPE_I32, kL),
                      ggml_new_tensor_1d(c, GGML_TYPE_I32, kB * N),
                      ggml_new_tensor_1d(c, GGML_TYPE_I32, 4 * N),
                      ggml_new_tensor_1d(c, GGML_TYPE_I32, 4),
                      ggml_new_tensor_2d(c, GGML_TYPE_F32, bias_blocks, 1)};
        qsa.index_cache = ggml_new_tensor_2d(c, GGML_TYPE_F32, kI, d.R);
        Q4eBinder b;
        const Q4eAttnGeometry g{d.H, d.n, d.M, 1, d.D, d.Hq, d.Hkv, d.R, kL, d.rot, d.rope_base, d.rope_scale,
                                d.attn_scale, d.eps, false};
        try {
            q4e_nodes_attn(c, b, m.attn, ggml_new_tensor_2d(c, GGML_TYPE_F32, int64_t(d.n) * d.H, 1),
                           ggml_new_tensor_2d(c, GGML_TYPE_F16, kL, 1), ggml_new_tensor_1d(c, GGML_TYPE_I32, 1),
                           ggml_new_tensor_1d(c, GGML_TYPE_I64, 1), g, nullptr, &qsa);
            // Reached only if the builder accepted the bad shape. An exception of another type is
            // not caught here and fails the test as well.
            ADD_FAILURE() << bias_blocks;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "qwen4exp QSA: invalid index geometry");
        }
    }
}

}  // namespace
