/*
 * Runs the token span over small models and compares its hidden rows and logits with a
 * double-precision reference, with a chain of single-block calls, or with a second model of the
 * same seed driven another way. Caches and recurrent states outlive a call, so most tests feed
 * several calls in a row and advance start by the T rows just consumed. Graphs are kept per slot;
 * the replay tests watch a slot's graph id to tell a replay from a build. The last tests pin the
 * refusals, with their exact messages, and the highest layer the table can hold.
 */
#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graphops/api.h"
#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runners/qwen4exp/q4e_span.h"
#include "runtime/core/runtime_state.h"
#include "testing/q4e_fixture.h"
#include "testing/q4e_model.h"
#include "testing/q4e_span_kit.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Q4eModel;
using vxg_test::Q4eSpanKit;

// Graphs of thousands of small nodes wait at a barrier per node: few threads keep them quick.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

// Adds nothing to the base fixture; it only gives these tests their own suite name.
class Q4eSpan : public vxg_test::Q4eBackendTest {};

// Constructing a std::string from a null pointer is undefined, so a missing message becomes an
// empty one.
std::string last_error() { return VXGgml_GetLastError() ? VXGgml_GetLastError() : ""; }

// The bound is absolute near zero and relative for large values: with tol 2e-3, a wanted 0 allows
// 0.002 and a wanted 3 allows 0.008. The size check comes first because the loop indexes want by
// got's length. A failed ASSERT leaves only this helper, so the calling test carries on.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, double tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " value " << i;
}

// Copies the values from at up to, but not including, at + count. Nothing is clamped, so the range
// must lie inside v.
std::vector<float> slice(const std::vector<float>& v, size_t at, size_t count) {
    return {v.begin() + long(at), v.begin() + long(at + count)};
}

// A GDN layer, then an attention layer.
const std::vector<uint8_t> kHybrid = {1, 0};
// One Q8_0 matrix per block; the reference reads its stored weights, not the activations
// the product quantises to 1/254 of their block's max.
constexpr double kRefTol = 3e-3;
// The same rows through the same kernels in other graphs (spans of up to eight rows run
// each row as a one-row call): a few F32 roundings.
constexpr double kSameTol = 2e-5;
// Rows of one batch against one-row calls: the sums go in another order (~1e-6) and one
// Q8_0 activation may then round to its neighbour, 1/127 of its block's max.
constexpr double kBatchTol = 2e-3;

// Three computations get the same input: the span, the four block calls it stands for, and the
// reference. The chain shows that joining the blocks in one graph changes nothing; the reference
// shows that the blocks themselves compute the right thing.
TEST_F(Q4eSpan, EqualsTheChainOfSingleBlocksAndTheDoubleModel) {
    // Rotary widths: the whole head, and none at all (the heads pass unrotated). Every
    // round's models and kit live to the end, so no kept graph or state meets a reused address.
    std::vector<std::unique_ptr<Q4eModel>> models;
    std::vector<std::unique_ptr<Q4eSpanKit>> kits;
    // Each width needs models of its own, because the rotary width is part of the dims a model is
    // built from.
    for (const int rot : {vxg_test::Q4eDims{}.D, 0}) {
        SCOPED_TRACE("rotary width " + std::to_string(rot));
        vxg_test::Q4eDims dims;
        dims.rot = rot;
        // The same weights, separate states and caches.
        Q4eModel& spanned = *models.emplace_back(std::make_unique<Q4eModel>(21, dims));
        Q4eModel& blocks = *models.emplace_back(std::make_unique<Q4eModel>(21, dims));
        Q4eSpanKit& kit = *kits.emplace_back(std::make_unique<Q4eSpanKit>(spanned, kHybrid));
        vxg_test::Q4eSpanReference ref(spanned, kHybrid);
        const auto& d = spanned.d;
        int start = 0;
        // The starts are 0, 5 and 6: several rows into empty state, one row after them, then
        // several rows into state that is already filled.
        for (int T : {5, 1, 3}) {
            // run overwrites h in place, so the chain and the reference each need the untouched
            // h0. The seed changes with T, which gives each call different rows.
            const auto h0 = vxg_test::q4e_hidden(40 + T, T, d);
            std::vector<float> h = h0, chain = h0, logits;
            ASSERT_EQ(kit.run(h, T, start), 1) << last_error();

            // One mask row for each of the T new rows, over the start + T rows visible by then.
            // Only the attention block below takes it.
            const auto mask = vxg_test::q4e_causal_mask(T, start + T, start);
            // The block calls follow the layer order of kHybrid, with a feed-forward after each
            // layer: GDN, feed-forward, attention, feed-forward. Each works on chain in place, so
            // the order is part of the result. The same blocks.ffn serves both layers.
            ASSERT_EQ(VXGgml_Qwen4ExpGdnBlock(&blocks.gdn, chain.data(), d.H, d.n, d.M, T, d.Dk, d.Dv, d.eps, d.Hk, d.Hv,
                                              d.C, 0),
                      1)
                << last_error();
            ASSERT_EQ(VXGgml_Qwen4ExpFfnBlock(&blocks.ffn, chain.data(), d.H, d.n, d.M, T, d.E, d.K, d.eps, d.F, d.S, 0),
                      1);
            // The visible end and the start move with the loop, so the block appends to its own
            // cache at the same rows as the span does.
            ASSERT_EQ(VXGgml_Qwen4ExpAttnBlock(&blocks.attn, chain.data(), mask.data(), d.H, d.n, d.M, T, d.D,
                                               d.rope_base, d.rope_scale, d.attn_scale, d.eps, d.Hq, d.Hkv, d.R,
                                               start + T, start, d.rot, 0),
                      1)
                << last_error();
            ASSERT_EQ(VXGgml_Qwen4ExpFfnBlock(&blocks.ffn, chain.data(), d.H, d.n, d.M, T, d.E, d.K, d.eps, d.F, d.S, 0),
                      1);
            // The chain runs the same kernels and gets the tight bound; the reference skips the
            // rounding of activations and needs the wide one.
            expect_near(h, chain, kSameTol, "chain T=" + std::to_string(T));
            expect_near(h, ref.run(h0, T, start), kRefTol, "reference T=" + std::to_string(T));
            start += T;
        }
    }
}

TEST_F(Q4eSpan, MoreUsedExpertsThanTheFixedGraphHolds) {
    // Two layers of 700 routed outputs, each added one by one: more tensors than the span's
    // fixed 256 a layer and 1024.
    vxg_test::Q4eDims d;
    // Setting both to 700 gives the 700 routed outputs a layer. Over two layers that is 1400
    // outputs, and with one addition each already 2800 tensors, against a fixed 2 x 256 + 1024 =
    // 1536.
    d.E = d.K = 700;
    Q4eModel m(21, d);
    Q4eSpanKit kit(m, kHybrid);
    vxg_test::Q4eSpanReference ref(m, kHybrid);
    const auto h0 = vxg_test::q4e_hidden(41, 1, m.d);
    std::vector<float> h = h0;
    ASSERT_EQ(kit.run(h, 1, 0), 1) << last_error();
    expect_near(h, ref.run(h0, 1, 0), kRefTol, "reference");
}

// Two models of one seed see the same rows. One asks for logits of every row and the final hidden,
// the other keeps the default number of logit rows, which must give the last row alone.
TEST_F(Q4eSpan, HeadReadsTheLastRowOrEveryRowAndKeepsTheFinalHidden) {
    Q4eModel all(22), last(22);
    Q4eSpanKit a(all, kHybrid), b(last, kHybrid);
    vxg_test::Q4eSpanReference ref(all, kHybrid);
    const auto& d = all.d;
    const int T = 4;
    const auto h0 = vxg_test::q4e_hidden(7, T, d);
    std::vector<float> ha = h0, hb = h0, fa(h0.size()), la, lb;
    Q4eSpanKit::Call every;
    every.head = true;
    // Only 1 or T is accepted here; any other count is refused as an invalid output shape.
    every.logit_rows = T;
    every.final_hidden = fa.data();
    ASSERT_EQ(a.run(ha, T, 0, &la, every), 1) << last_error();
    EXPECT_EQ(ha, h0);  // with a head, hidden is input only
    Q4eSpanKit::Call one;
    one.head = true;
    ASSERT_EQ(b.run(hb, T, 0, &lb, one), 1) << last_error();
    // Checks that the default really gave one row of logits, before that row is compared below.
    ASSERT_EQ(lb.size(), size_t(d.vocab));

    const auto h = ref.run(h0, T, 0);
    // The reference runs without a head, so this also shows that final_hidden receives the rows
    // hidden would have held had no head been given.
    expect_near(fa, h, kRefTol, "final hidden");
    // The reference head reads the span's own final hidden, not the reference's, so the logits are
    // judged on the head alone and don't carry the layers' rounding a second time.
    const vxg_test::Rows want = vxg_test::q4e_ref_head(all, fa, T);
    for (int t = 0; t < T; ++t)
        expect_near(slice(la, size_t(t) * d.vocab, d.vocab), std::vector<float>(want[t].begin(), want[t].end()),
                    kRefTol, "logits row " + std::to_string(t));
    // With T = 4 the single row must match row 3 of the full logits, the slice that starts at 3 x
    // vocab.
    expect_near(lb, slice(la, size_t(T - 1) * d.vocab, d.vocab), kSameTol, "last-row logits");
}

// T rows at once against T single-row spans, then one more row on both: the states and
// cache rows the two left behind agree.
TEST_F(Q4eSpan, RowsAtOnceEqualSingleRowSpans) {
    // Every round's models and kits live to the end of the test: a freed model's addresses,
    // taken again by the next round's, would find the states and graphs kept for it.
    std::vector<std::unique_ptr<Q4eModel>> models;
    std::vector<std::unique_ptr<Q4eSpanKit>> kits;
    // 8 is the largest count that still runs row by row and 9 the first that runs as one batch, so
    // the pair covers both sides of that switch.
    for (int T : {2, 8, 9}) {
        Q4eModel& at_once = *models.emplace_back(std::make_unique<Q4eModel>(23));
        Q4eModel& single = *models.emplace_back(std::make_unique<Q4eModel>(23));
        Q4eSpanKit& a = *kits.emplace_back(std::make_unique<Q4eSpanKit>(at_once, kHybrid));
        Q4eSpanKit& b = *kits.emplace_back(std::make_unique<Q4eSpanKit>(single, kHybrid));
        const auto& d = at_once.d;
        // Both models first take the same three rows, so the comparison starts from filled states
        // and caches and not from zeros.
        const int prefix = 3;
        const auto p0 = vxg_test::q4e_hidden(5, prefix, d);
        std::vector<float> pa = p0, pb = p0;
        ASSERT_EQ(a.run(pa, prefix, 0), 1) << last_error();
        ASSERT_EQ(b.run(pb, prefix, 0), 1) << last_error();

        const auto h0 = vxg_test::q4e_hidden(60 + T, T, d);
        std::vector<float> ha = h0, fa(h0.size()), la;
        Q4eSpanKit::Call rows;
        rows.head = true;
        rows.logit_rows = T;
        rows.final_hidden = fa.data();
        ASSERT_EQ(a.run(ha, T, prefix, &la, rows), 1) << last_error();
        // The number of floats in one row of hidden, used to cut row t out of the T rows.
        const size_t hn = size_t(d.n) * d.H;
        const double tol = T <= 8 ? kSameTol : kBatchTol;  // nine rows run as one batch
        for (int t = 0; t < T; ++t) {
            std::vector<float> hb = slice(h0, t * hn, hn), fb(hn), lb;
            Q4eSpanKit::Call row;
            // Another slot than the prefix used, so the graph of the three-row call and that of
            // the one-row calls don't replace each other.
            row.slot = 1;
            row.head = true;
            row.final_hidden = fb.data();
            // Row t sits at prefix + t, the position it has in the joint call; for T = 9 the
            // starts run from 3 to 11.
            ASSERT_EQ(b.run(hb, 1, prefix + t, &lb, row), 1) << last_error();
            const std::string what = "T=" + std::to_string(T) + " row " + std::to_string(t);
            expect_near(slice(fa, t * hn, hn), fb, tol, what + " hidden");
            expect_near(slice(la, size_t(t) * d.vocab, d.vocab), lb, tol, what + " logits");
        }
        // Equal outputs don't yet prove equal states, because the last row's update is only read
        // by the row after it. One more row on both models makes that visible.
        const auto n0 = vxg_test::q4e_hidden(90, 1, d);
        std::vector<float> na = n0, nb = n0;
        ASSERT_EQ(a.run(na, 1, prefix + T), 1) << last_error();
        ASSERT_EQ(b.run(nb, 1, prefix + T), 1) << last_error();
        expect_near(na, nb, tol, "after T=" + std::to_string(T));
    }
}

// Layers 0 and 1 run as two calls on one model and as one call on the other. ha carries the rows
// between the halves: the lower call has no head, so it writes its result back, and the upper call
// reads it.
TEST_F(Q4eSpan, LayerRangesInTurnEqualTheWholeRange) {
    Q4eModel split(24), whole(24);
    Q4eSpanKit a(split, kHybrid), b(whole, kHybrid);
    const auto& d = split.d;
    int start = 0;
    for (int T : {4, 1}) {
        const auto h0 = vxg_test::q4e_hidden(80 + T, T, d);
        std::vector<float> ha = h0, hb = h0, la, lb;
        Q4eSpanKit::Call lower, upper, all;
        // Ranges are half open: the lower call covers layer 0, ending before 1, and the upper one
        // starts at 1.
        lower.end = 1;
        upper.first = 1;
        // A slot of its own keeps the upper half's graph beside the lower half's.
        upper.slot = 1;
        upper.head = all.head = true;
        // Both halves use the same start, because they handle the same rows in different layers.
        // start may only move once both have run.
        ASSERT_EQ(a.run(ha, T, start, nullptr, lower), 1) << last_error();
        ASSERT_EQ(a.run(ha, T, start, &la, upper), 1) << last_error();
        ASSERT_EQ(b.run(hb, T, start, &lb, all), 1) << last_error();
        expect_near(la, lb, kSameTol, "logits T=" + std::to_string(T));
        start += T;
    }
}

// Half caches of a flash head width (the padded visible length stays 256 over many rows,
// so later steps replay the kept graph).
vxg_test::Q4eDims flash_dims() { return vxg_test::q4e_flash_dims(); }

// One model repeats its steps in a single slot, the other takes a new slot at each step. Equal
// output shows that a replayed graph picks up the inputs of its own step.
TEST_F(Q4eSpan, ReplayEqualsRebuild) {
    Q4eModel kept(25, flash_dims()), rebuilt(25, flash_dims());
    Q4eSpanKit a(kept, kHybrid), b(rebuilt, kHybrid);
    const auto& d = kept.d;
    Q4eSpanKit::Call call;
    // Padding the visible length to 256 keeps the graph's shape the same while start grows;
    // without it, each step would see one row more.
    call.padded = 256;
    call.head = true;
    // A reference into the span's own slot table, so graph_uid shows the present state of slot 0
    // after each run.
    auto& slot = vxg::q4e::q4e_dev().slots[vxg::q4e::kQ4eSpan][0];
    uint64_t uid = 0;
    for (int step = 0; step < 4; ++step) {
        const auto h0 = vxg_test::q4e_hidden(100 + step, 1, d);
        std::vector<float> ha = h0, hb = h0, la, lb;
        ASSERT_EQ(a.run(ha, 1, step, &la, call), 1) << last_error();
        // The first step has to build, so its id is the one that later steps must still show.
        if (step == 0) uid = slot.graph_uid;
        EXPECT_EQ(slot.graph_uid, uid) << "step " << step << " rebuilt";
        Q4eSpanKit::Call other = call;
        // Steps 0 to 3 use slots 2 to 5, none of which has been used by this test before.
        other.slot = 2 + step;  // a fresh slot builds
        ASSERT_EQ(b.run(hb, 1, step, &lb, other), 1) << last_error();
        // Exact equality is asked for, with no tolerance: both sides run the same operations on
        // the same values, and a difference would mean stale input.
        EXPECT_EQ(la, lb) << "step " << step;
    }
}

// A value that is compiled into the graph, here eps, has to be part of what decides on a replay.
// Both calls use the same slot, shape and start, so eps is the only thing that differs.
TEST_F(Q4eSpan, ABakedInValueChangeRebuilds) {
    Q4eModel m(26), fresh(26);
    Q4eSpanKit a(m, {0}), b(fresh, {0});
    const auto h0 = vxg_test::q4e_hidden(3, 2, m.d);
    std::vector<float> first = h0;
    ASSERT_EQ(a.run(first, 2, 0), 1) << last_error();
    // eps differs: the graph of the first call must not be replayed (the rows it wrote are
    // written again from start 0).
    m.d.eps = 0.25f;
    // The second model must change too, as it supplies the expected result for the new eps.
    fresh.d.eps = 0.25f;
    std::vector<float> ha = h0, hb = h0;
    ASSERT_EQ(a.run(ha, 2, 0), 1) << last_error();
    Q4eSpanKit::Call other;
    // An unused slot has no graph to replay, so this result is certain to use the new eps.
    other.slot = 5;
    ASSERT_EQ(b.run(hb, 2, 0, nullptr, other), 1) << last_error();
    EXPECT_EQ(ha, hb);
    // Shows that eps matters for these rows. If it had no effect, the equality above would hold
    // even for a replayed old graph.
    EXPECT_NE(ha, first);
}

TEST_F(Q4eSpan, HostExpertsEqualDeviceExperts) {
    Q4eModel host(27), device(27);
    Q4eSpanKit a(host, kHybrid), b(device, kHybrid);
    // Sets the flag in this kit's own argument records, for both layers; the other kit keeps its
    // experts on the device.
    a.ffn[0].host_experts = a.ffn[1].host_experts = 1;
    int start = 0;
    for (int T : {3, 1}) {
        const auto h0 = vxg_test::q4e_hidden(110 + T, T, host.d);
        std::vector<float> ha = h0, hb = h0;
        ASSERT_EQ(a.run(ha, T, start), 1) << last_error();
        ASSERT_EQ(b.run(hb, T, start), 1) << last_error();
        expect_near(ha, hb, 1e-4, "T=" + std::to_string(T));  // the same Q8_0 products, summed elsewhere
        start += T;
    }
}

// A range with only a recurrent layer must run with a null mask, whereas the same null is refused
// below once an attention layer is in range.
TEST_F(Q4eSpan, RecurrentRangeNeedsNoMask) {
    Q4eModel m(28);
    Q4eSpanKit kit(m, {1});
    vxg_test::Q4eSpanReference ref(m, {1});
    const auto& d = m.d;
    const auto h0 = vxg_test::q4e_hidden(9, 2, d);
    std::vector<float> h = h0;
    // Calls the entry directly so that the mask can be null. Two rows start at 0, so the visible
    // end is 2. Head, logits, per-layer embedding, positions and index are all absent.
    ASSERT_EQ(VXGgml_Qwen4ExpTokenSpan(kit.ffn.data(), kit.gdn.data(), kit.attn.data(), kit.kinds.data(), 0, 1,
                                       h.data(), nullptr, d.H, d.n, d.M, 2, d.Dk, d.Dv, d.Hk, d.Hv, d.C, d.D, d.Hq,
                                       d.Hkv, d.R, 2, 0, d.rot, d.rope_base, d.rope_scale, d.attn_scale, d.E, d.K,
                                       d.F, d.S, d.eps, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                       -1, -1, nullptr, 1, nullptr, nullptr, 0),
              1)
        << last_error();
    expect_near(h, ref.run(h0, 2, 0), kRefTol, "recurrent only");
}

TEST_F(Q4eSpan, PerLayerEmbeddingRunsBeforeItsLayerAndKeepsItsStateResident) {
    Q4eModel m(33);
    Q4eSpanKit kit(m, kHybrid);
    // The reference gets the initial state before the span has run, so both begin from the same
    // values.
    vxg_test::Q4eSpanReference ref(m, kHybrid, kit.ple_state);
    const std::vector<float> host_state = kit.ple_state;
    int start = 0;
    for (int T : {3, 1, 2}) {
        const auto h0 = vxg_test::q4e_hidden(120 + T, T, m.d);
        std::vector<float> rows(size_t(m.d.H) * T);
        // The phase includes start, so later calls get other embedding rows than the first and
        // stale rows would show up as a mismatch.
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = 0.5f * std::cos(0.3f * float(i + start));
        std::vector<float> h = h0;
        Q4eSpanKit::Call call;
        call.ple_rows = rows.data();
        // Layer 1 is the attention layer, so the embedding has to enter between the two layers and
        // not merely ahead of the whole span.
        call.ple_layer = 1;
        ASSERT_EQ(kit.run(h, T, start, nullptr, call), 1) << last_error();
        // The calls after the first only match if the state left by the previous rows was used,
        // even though the host copy never changes.
        expect_near(h, ref.run(h0, T, start, &rows, 1), kRefTol, "T=" + std::to_string(T));
        start += T;
    }
    EXPECT_EQ(kit.ple_state, host_state);  // the state lives on the device
}

// The index keeps every visible row when the selection is as long as the visible rows: the
// span equals the span without an index, and the index keys of every row are written.
TEST_F(Q4eSpan, IndexThatKeepsEveryRowChangesNothingAndWritesItsKeys) {
    Q4eModel indexed(34), plain(34);
    Q4eSpanKit a(indexed, kHybrid), b(plain, kHybrid);
    // The last argument is the selection length. With R it can't fall short, because the visible
    // rows, at most 6 here, fit in the cache of R rows.
    vxg_test::Q4eQsaLayer layer(indexed.d, 4, indexed.d.R);
    // One record per layer. Record 0 stays zeroed, which is how the GDN layer says that it has no
    // index; a filled one there is refused.
    std::vector<VXGgmlQwen4ExpQsaArgs> qsa(2);
    qsa[1] = layer.args;
    int start = 0;
    for (int T : {5, 1}) {
        const auto h0 = vxg_test::q4e_hidden(130 + T, T, indexed.d);
        // The history covers all start + T visible rows and not just the T new ones; a shorter one
        // is refused as incomplete.
        const auto history = vxg_test::q4e_linear_history(start + T);
        std::vector<float> ha = h0, hb = h0;
        Q4eSpanKit::Call call;
        call.qsa = qsa.data();
        call.history = history.data();
        call.history_len = start + T;
        ASSERT_EQ(a.run(ha, T, start, nullptr, call), 1) << last_error();
        ASSERT_EQ(b.run(hb, T, start), 1) << last_error();
        expect_near(ha, hb, kSameTol, "T=" + std::to_string(T));
        start += T;
    }
    std::vector<float> keys(layer.index_cache.size());
    // The keys are written on the device side, so they are copied out before they can be looked
    // at. The size is given in bytes, four for each float.
    ASSERT_EQ(VXGgml_Qwen4ExpCopyQsaCache(layer.args.index_cache, keys.data(), int64_t(keys.size() * 4), -1), 1)
        << last_error();
    // After calls of 5 and 1 rows start is 6, so rows 0 to 5 must hold something and the rest must
    // still be zero. Comparing the two truth values catches a missing key as well as a write past
    // the visible rows.
    for (int r = 0; r < indexed.d.R; ++r) {
        double norm = 0;
        for (int i = 0; i < layer.I; ++i) norm += std::fabs(keys[size_t(r) * layer.I + i]);
        EXPECT_EQ(norm > 0, r < start) << "row " << r;
    }
}

// A choosing index over half caches: replayed steps upload the plan of their own rows.
TEST_F(Q4eSpan, ChoosingIndexReplayEqualsRebuild) {
    Q4eModel kept(35, flash_dims()), rebuilt(35, flash_dims());
    Q4eSpanKit a(kept, kHybrid), b(rebuilt, kHybrid);
    // A selection length of 1 forces a real choice, unlike the test above. Each model gets its own
    // layer, since the index keys are state too and must not be shared.
    vxg_test::Q4eQsaLayer la(kept.d, 4, 1), lb(rebuilt.d, 4, 1);
    std::vector<VXGgmlQwen4ExpQsaArgs> qa(2), qb(2);
    qa[1] = la.args;
    qb[1] = lb.args;
    auto& slot = vxg::q4e::q4e_dev().slots[vxg::q4e::kQ4eSpan][0];
    uint64_t uid = 0;
    int start = 0;
    // The starts are 0, 8, 9 and 10. Eight rows fill the cache first, so that the single-row steps
    // have blocks to choose from.
    for (int T : {8, 1, 1, 1}) {
        const auto h0 = vxg_test::q4e_hidden(140 + start, T, kept.d);
        const auto history = vxg_test::q4e_linear_history(start + T);
        std::vector<float> ha = h0, hb = h0;
        Q4eSpanKit::Call call;
        call.padded = 256;
        call.history = history.data();
        call.history_len = start + T;
        call.qsa = qa.data();
        ASSERT_EQ(a.run(ha, T, start, nullptr, call), 1) << last_error();
        // The call at 8 is the first with one row and can't reuse the eight-row graph, so the id
        // is taken there. The calls at 9 and 10 must then keep it.
        if (start == 8) uid = slot.graph_uid;
        if (start > 8) EXPECT_EQ(slot.graph_uid, uid) << "row " << start << " rebuilt";
        call.qsa = qb.data();
        // Gives slots 10, 18, 19 and 20, a new one for each call, so this side builds every time.
        call.slot = 10 + start;
        ASSERT_EQ(b.run(hb, T, start, nullptr, call), 1) << last_error();
        EXPECT_EQ(ha, hb) << "row " << start;
        start += T;
    }
}

// Every argument of the span as a record, so that a case changes one of them.
struct SpanArgs : vxg::q4e::Q4eSpanCall {
    // Owns the values that mask points to. A copied SpanArgs would still point into the original's
    // store, so each case constructs its own.
    std::vector<uint16_t> mask_store;
    // Chooses the entry point: false for the plain one, true for the one that hands back a plan.
    bool tp = false;

    // Fills in a valid call, so that a refusal can only come from what a case changes afterwards.
    // The pointers lead into the kit, which must outlive the record. Optional inputs such as head,
    // ple and qsa are left as the base record has them.
    SpanArgs(Q4eSpanKit& kit, int T, int start) {
        const auto& d = kit.m.d;
        ffn = kit.ffn.data();
        gdn = kit.gdn.data();
        attn = kit.attn.data();
        kinds = kit.kinds.data();
        first = 0;
        end = int(kit.kinds.size());
        mask_store = vxg_test::q4e_causal_mask(T, start + T, start);
        mask = mask_store.data();
        // The parameters T and start hide the members of the same name, hence this-> on those two.
        H = d.H, n = d.n, M = d.M, this->T = T, Dk = d.Dk, Dv = d.Dv, Hk = d.Hk, Hv = d.Hv, C = d.C, D = d.D;
        Hq = d.Hq, Hkv = d.Hkv, R = d.R, visible_end = start + T, this->start = start, rotary_width = d.rot;
        rope_base = d.rope_base, rope_scale = d.rope_scale, attention_scale = d.attn_scale;
        E = d.E, K = d.K, F = d.F, S = d.S, eps = d.eps, slot = 0;
    }

    // The rows are passed as h and the record's hidden field is not read, so one record can be
    // called on any buffer. Both argument lists must follow the order of the C entry points.
    int call(float* h) const {
        const auto& c = *this;
        if (tp)
            return VXGgml_Qwen4ExpTokenSpanTp(c.ffn, c.gdn, c.attn, c.kinds, c.first, c.end, h, c.mask, c.H, c.n, c.M,
                                              c.T, c.Dk, c.Dv, c.Hk, c.Hv, c.C, c.D, c.Hq, c.Hkv, c.R, c.visible_end,
                                              c.start, c.rotary_width, c.rope_base, c.rope_scale, c.attention_scale,
                                              c.E, c.K, c.F, c.S, c.eps, c.slot, c.head, c.logits, c.ple, c.ple_layer,
                                              c.ple_rows, c.positions, c.sections, c.position_base, c.device,
                                              c.final_hidden, c.logit_rows, c.qsa, c.history, c.history_len,
                                              c.plan_out);
        return VXGgml_Qwen4ExpTokenSpan(c.ffn, c.gdn, c.attn, c.kinds, c.first, c.end, h, c.mask, c.H, c.n, c.M, c.T,
                                        c.Dk, c.Dv, c.Hk, c.Hv, c.C, c.D, c.Hq, c.Hkv, c.R, c.visible_end, c.start,
                                        c.rotary_width, c.rope_base, c.rope_scale, c.attention_scale, c.E, c.K, c.F,
                                        c.S, c.eps, c.slot, c.head, c.logits, c.ple, c.ple_layer, c.ple_rows,
                                        c.positions, c.sections, c.position_base, c.device, c.final_hidden,
                                        c.logit_rows, c.qsa, c.history, c.history_len);
    }
};

// Each case breaks one thing in a valid three-row call and must get 0, its exact message and
// untouched rows.
TEST_F(Q4eSpan, RefusesCallsThatWouldReachPastItsInputs) {
    Q4eModel m(29);
    Q4eSpanKit kit(m, kHybrid);
    // The altered records are copies, so the kit's own stay valid for the other cases.
    std::vector<VXGgmlQwen4ExpFfnArgs> host_ffn = kit.ffn;
    host_ffn[1].host_experts = 1;
    std::vector<VXGgmlQwen4ExpFfnArgs> short_down = kit.ffn;
    // A single float short is enough: the stored byte count is held against the size the
    // dimensions call for.
    short_down[0].expert_down_bytes -= 4;
    std::vector<VXGgmlQwen4ExpQsaArgs> qsa_on_gdn(2);
    // Entry 0 belongs to the GDN layer, which can't carry an index, so any filled descriptor there
    // has to be refused.
    qsa_on_gdn[0].block_size = 4;
    const std::vector<int> history = vxg_test::q4e_linear_history(3);
    // These only need to be non-null. The calls that get them are refused before anything is
    // written.
    float logits[64];
    float final_hidden[512];
    // A convolution state of gap x (taps - 1) rows past 64 bits.
    VXGgmlQwen4ExpPleArgs wide_ple = kit.ple;
    // The product is about 4.6e18 rows, so with three or more values in a row the count passes the
    // signed 64-bit limit of about 9.2e18.
    wide_ple.taps = wide_ple.gap = INT32_MAX;
    std::vector<float> ple_rows(size_t(m.d.H) * 3, 0.0f);
    // A non-null marker that is never dereferenced. Were it null from the start, the check at the
    // end could not tell a cleared plan from an untouched one.
    void* plan = reinterpret_cast<void*>(1);
    const std::string bad = "qwen4exp token span: bad args.";
    const std::string shape = "qwen4exp token span: invalid speculative output shape.";
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so whatever a case needs
        // from the test comes in through ctx.
        void (*change)(SpanArgs&, void* ctx);
        std::string message;
    };
    struct Ctx {
        Q4eModel* m;
        VXGgmlQwen4ExpFfnArgs *host, *short_down;
        VXGgmlQwen4ExpQsaArgs* qsa;
        const int* history;
        float *logits, *final_hidden;
        void** plan;
        const VXGgmlQwen4ExpPleArgs* wide_ple;
        const float* ple_rows;
    } x{&m,     host_ffn.data(), short_down.data(), qsa_on_gdn.data(), history.data(), logits, final_hidden, &plan,
        &wide_ple, ple_rows.data()};
    const Case cases[] = {
        {"end past 128", [](SpanArgs& a, void*) { a.end = 129; }, bad},
        {"empty range", [](SpanArgs& a, void*) { a.end = a.first; }, bad},
        {"negative start", [](SpanArgs& a, void*) { a.start = -1; }, bad},
        {"rows past the cache", [](SpanArgs& a, void*) { a.start = 15, a.visible_end = 17; }, bad},
        {"visible end past the cache", [](SpanArgs& a, void*) { a.visible_end = 17; }, bad},
        {"logit rows neither 1 nor T", [](SpanArgs& a, void*) { a.logit_rows = 2; }, shape},
        {"final hidden without a head",
         [](SpanArgs& a, void* p) { a.final_hidden = static_cast<Ctx*>(p)->final_hidden; }, shape},
        {"host experts with a plan",
         [](SpanArgs& a, void* p) {
             // Host experts alone are a valid call, as an earlier test shows; it is asking for a
             // plan as well that makes this one fail.
             a.ffn = static_cast<Ctx*>(p)->host;
             a.tp = true;
             a.plan_out = static_cast<Ctx*>(p)->plan;
         },
         "qwen4exp token span: host-offloaded experts (--n-cpu-moe) and tensor parallelism cannot be combined."},
        {"head without logits", [](SpanArgs& a, void* p) { a.head = &static_cast<Ctx*>(p)->m->head; },
         "qwen4exp token span: head and logits_out come together."},
        {"logits without a head", [](SpanArgs& a, void* p) { a.logits = static_cast<Ctx*>(p)->logits; },
         "qwen4exp token span: head and logits_out come together."},
        {"attention without a mask", [](SpanArgs& a, void*) { a.mask = nullptr; },
         "qwen4exp token span: an attention layer needs the mask."},
        {"expert bytes short of the geometry", [](SpanArgs& a, void* p) { a.ffn = static_cast<Ctx*>(p)->short_down; },
         "qwen4exp token span: invalid weight storage."},
        // 2 x Hk x Dk + Hv x Dv channels leave 64 bits.
        {"delta-net widths past 64 bits", [](SpanArgs& a, void*) { a.Hk = a.Hv = a.Dk = a.Dv = INT32_MAX; },
         "qwen4exp token span: invalid geometry."},
        {"PLE state rows past 64 bits",
         [](SpanArgs& a, void* p) {
             a.ple = static_cast<Ctx*>(p)->wide_ple;
             a.ple_layer = 0;
             a.ple_rows = static_cast<Ctx*>(p)->ple_rows;
         },
         "qwen4exp token span: invalid weight storage."},
        {"index on a recurrent layer",
         [](SpanArgs& a, void* p) {
             // The history is complete for the three visible rows, so the descriptor is the only
             // thing left to refuse.
             a.qsa = static_cast<Ctx*>(p)->qsa;
             a.history = static_cast<Ctx*>(p)->history;
             a.history_len = 3;
         },
         "qwen4exp token span: qwen4exp QSA: invalid descriptor"},
        {"history shorter than the visible rows",
         [](SpanArgs& a, void* p) {
             // The descriptor is the same invalid one as in the case before, yet the history is
             // what gets reported: its length is checked ahead of the layer records.
             a.qsa = static_cast<Ctx*>(p)->qsa;
             a.history = static_cast<Ctx*>(p)->history;
             a.history_len = 2;
         },
         "qwen4exp token span: qwen4exp QSA: incomplete position history"},
        {"slot past the table", [](SpanArgs& a, void*) { a.slot = 128; }, "qwen4exp token span: bad cache slot."},
        {"plan entry without a plan pointer", [](SpanArgs& a, void*) { a.tp = true; },
         "qwen4exp TP: missing plan output"},
    };
    const auto h0 = vxg_test::q4e_hidden(1, 3, m.d);
    for (const Case& c : cases) {
        // A fresh record for each case, so that no change leaks into the next one.
        SpanArgs a(kit, 3, 0);
        c.change(a, &x);
        std::vector<float> h = h0;
        EXPECT_EQ(a.call(h.data()), 0) << c.name;
        // The last error is compared in full, prefix included, which also proves that the call was
        // refused for the intended reason and not by another check.
        EXPECT_EQ(last_error(), c.message) << c.name;
        EXPECT_EQ(h, h0) << c.name;
    }
    // Only the case of host experts with a plan passes this pointer, so that refusal is the one
    // that cleared it.
    EXPECT_EQ(plan, nullptr);  // a refused plan call leaves no plan behind
    EXPECT_EQ(VXGgml_Qwen4ExpTpWeightSupported(), 0);
    EXPECT_EQ(last_error(), "qwen4exp model TP currently requires a qualified CUDA MMQ device");
}

TEST_F(Q4eSpan, TheLastOfTheLayerTableIsASpan) {
    Q4eModel m(30);
    // 128 layers fill the table. Only the last is an attention layer, so running index 127 also
    // shows that its kind is read from the right place.
    std::vector<uint8_t> kinds(128, 1);
    kinds[127] = 0;
    Q4eSpanKit kit(m, kinds);
    Q4eSpanKit::Call call;
    // Only first is set, so the range is the single layer 127 with an end of 128. That is the
    // largest end allowed; 129 is refused above.
    call.first = 127;
    std::vector<float> h = vxg_test::q4e_hidden(2, 2, m.d);
    ASSERT_EQ(kit.run(h, 2, 0, nullptr, call), 1) << last_error();
}

}  // namespace
