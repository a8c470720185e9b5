// The DFlash drafter against the double model: injected rows, the draft block in argmax
// and selector modes with and without the convolution, replays and rebuilds, the kept
// graph pools and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runners/dflash/dflash_cache.h"
#include "runners/dflash/dflash_draft_args.h"
#include "runtime/core/runtime_state.h"
#include "testing/dflash_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_dflash::g_df_counts;
using vxg_test::DFlashDraftOut;
using vxg_test::DFlashModel;
using vxg_test::DFlashSpec;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

// F32 weights and caches throughout; the F16 mask and the float sums bound the error.
constexpr double kRowTol = 1e-4, kProbTol = 1e-4, kScoreTol = 1e-3;

// True where graphs are expected to be kept between calls. Tests use it to choose between
// expecting a replay and expecting a rebuild.
bool kept_type() { return vxg::g_backend_type.load() != vxg::kBackendCpu; }

int in_use(const vxg_dflash::DfCachePool& pool) {
    int n = 0;
    for (const auto& s : pool.slots) n += s.in_use ? 1 : 0;
    return n;
}

class DFlash : public vxg_test::BackendTest {
protected:
    // The pools outlive a test and are keyed by raw pointers, so a later model at a reused address
    // could meet a graph built for a freed one. Refused operations are process-wide too and are
    // cleared here.
    void TearDown() override {
        VXGgml_DFlashResetCaches();
        vxg::platform::metal_standin_reset_refusals();
        vxg_test::BackendTest::TearDown();
    }

    // Injects count rows at slots and positions into model and reference.
    void inject(DFlashModel& m, const std::vector<int64_t>& slots, const std::vector<int32_t>& pos, uint32_t seed) {
        const auto f = m.features(int(slots.size()), seed);
        // An assertion that fails here leaves this helper only; the calling test carries on with
        // its next statement.
        ASSERT_EQ(m.inject(f.data(), int(slots.size()), slots, pos), 1) << VXGgml_GetLastError();
        m.ref_inject(f, int(slots.size()), slots, pos);
    }

    // A draft block in argmax mode against the reference.
    void expect_argmax(DFlashModel& m, const std::vector<int32_t>& tok, const std::vector<int32_t>& pos,
                       const std::vector<int32_t>& ctx) {
        DFlashDraftOut out;
        ASSERT_EQ(m.draft(tok, pos, ctx, out), 1) << VXGgml_GetLastError();
        EXPECT_STREQ(VXGgml_GetLastError(), "");
        const auto ref = m.ref_draft(tok, pos, ctx);
        for (size_t i = 0; i < tok.size(); ++i) {
            // Ids must agree exactly, while probabilities may differ by kProbTol because the
            // reference computes in double.
            EXPECT_EQ(out.ids[i], ref.ids[i]) << "row " << i;
            EXPECT_NEAR(out.probs[i], ref.probs[i], kProbTol) << "row " << i;
        }
    }

    // Checks the selector's output in two parts: the candidates against the reference's best
    // logits, then the scores of those candidates.
    void expect_selector(DFlashModel& m, const std::vector<int32_t>& tok, const std::vector<int32_t>& pos,
                         const std::vector<int32_t>& ctx) {
        DFlashDraftOut out;
        ASSERT_EQ(m.draft(tok, pos, ctx, out), 1) << VXGgml_GetLastError();
        const auto ref = m.ref_draft(tok, pos, ctx);
        const int k = m.s.sel_top_k;
        // Row 0 of the block has no candidates, so the output starts at row 1. With k = 3, row 2
        // reads entries 3 to 5 of topk.
        for (size_t r = 1; r < tok.size(); ++r) {
            std::vector<int32_t> order(size_t(m.s.n_vocab));
            for (size_t i = 0; i < order.size(); ++i) order[i] = int32_t(i);
            const auto& z = ref.logits[r];
            std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return z[size_t(a)] > z[size_t(b)]; });
            // Compared as sets, since the order of the candidates within a row is not part of what
            // is checked.
            const std::set<int32_t> want(order.begin(), order.begin() + k);
            const std::set<int32_t> got(out.topk.begin() + long((r - 1) * size_t(k)), out.topk.begin() + long(r * size_t(k)));
            EXPECT_EQ(got, want) << "row " << r;
        }
        // The reference scores the candidates in the order the graph returned them, so the two
        // score lists line up entry by entry whatever that order was.
        const auto scores = ref.scores_for(m.s, out.topk, tok);
        ASSERT_EQ(scores.size(), out.scores.size());
        for (size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(out.scores[i], scores[i], kScoreTol) << "score " << i;
    }
};

// One position for each of the 12 cache rows, with rows 0 to 4 filled; -1 marks a row the block
// must not see.
const std::vector<int32_t> kCtx12 = {0, 1, 2, 3, 4, -1, -1, -1, -1, -1, -1, -1};

TEST_F(DFlash, InjectWritesProjectedNormedRotatedRowsAndReplaysAtNewSlots) {
    DFlashModel m(DFlashSpec{}, 1);
    inject(m, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 5);
    EXPECT_LT(m.written_rows_diff({0, 1, 2, 3, 4}), kRowTol);
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    // The same count again: a replay where graphs are kept, a rebuild on the CPU.
    const auto before = g_df_counts;
    // Slots and positions are both out of order and unrelated to each other, which would expose
    // code that takes the row number for the position or assumes consecutive rows.
    inject(m, {9, 6, 7, 8, 11}, {20, 3, 7, 1, 30}, 6);
    EXPECT_LT(m.written_rows_diff({9, 6, 7, 8, 11}), kRowTol);
    EXPECT_EQ(g_df_counts.inject_replays - before.inject_replays, kept_type() ? 1u : 0u);
    EXPECT_EQ(g_df_counts.inject_builds - before.inject_builds, kept_type() ? 0u : 1u);
    if (kept_type()) {
        // Null features: the rows of the last call, now at other slots.
        const auto f = m.features(5, 6);
        ASSERT_EQ(m.inject(nullptr, 5, {10, 5, 4, 3, 2}, {20, 3, 7, 1, 30}), 1) << VXGgml_GetLastError();
        m.ref_inject(f, 5, {10, 5, 4, 3, 2}, {20, 3, 7, 1, 30});
        EXPECT_LT(m.written_rows_diff({10, 5, 4, 3, 2}), kRowTol);
    }
}

TEST_F(DFlash, InjectThenDraftMatchesTheDoubleModelAndAgainAtNewTokens) {
    DFlashModel m(DFlashSpec{}, 2);
    inject(m, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 7);
    expect_argmax(m, {3, 39, 39, 39}, {5, 6, 7, 8}, kCtx12);
    // Taken after the first draft, so that its build is not counted. The second block has the same
    // four rows with other tokens, positions and context, which a kept graph must accept as plain
    // inputs.
    const auto before = g_df_counts;
    inject(m, {5, 6, 7, 8, 9}, {5, 6, 7, 8, 9}, 8);
    std::vector<int32_t> ctx = kCtx12;
    for (int j = 5; j < 10; ++j) ctx[size_t(j)] = j;
    ctx[2] = 11;  // at or after the block's first position: hidden
    expect_argmax(m, {17, 2, 2, 2}, {10, 11, 12, 13}, ctx);
    EXPECT_EQ(g_df_counts.draft_replays - before.draft_replays, kept_type() ? 1u : 0u);
}

// Needs no backend: the mask is computed from the arguments alone, so just the fields it reads are
// filled in.
TEST(DFlashMask, ContextRowsBeforeTheBlockAndInsideTheWindowAndEveryBlockColumn) {
    const std::vector<int32_t> tokens = {0, 0}, positions = {10, 11}, ctx = {6, 7, -1, 10, 9, 12};
    vxg_dflash::DraftArgs a{};
    a.tokens = tokens.data();
    a.n_block = 2;
    a.positions = positions.data();
    a.ctx_rows = 6;
    a.ctx_positions = ctx.data();
    // Half-precision bit patterns: 0x0000 is zero, which lets a column through, and 0xFC00 is
    // minus infinity, which hides it.
    const uint16_t o = 0x0000, x = 0xFC00;
    // Context columns come first, then the block's. For row 10, position 7 is 3 back and shown
    // while 6 is 4 back and hidden. Position 10 is hidden even from row 11, because context must
    // lie before the block's first position.
    a.sliding_window = 4;
    // Row 10 sees 7 and 9; row 11 sees 9 only; both see both block columns.
    EXPECT_EQ(vxg_dflash::df_draft_mask(a), (std::vector<uint16_t>{x, o, x, x, o, x, o, o, x, x, x, x, o, x, o, o}));
    // A window of 0 means no limit, so 6, 7 and 9 show in both rows; -1, 10 and 12 stay hidden.
    a.sliding_window = 0;
    EXPECT_EQ(vxg_dflash::df_draft_mask(a), (std::vector<uint16_t>{o, o, x, x, o, x, o, o, o, o, x, x, o, x, o, o}));
}

TEST_F(DFlash, SlidingWindowAndOneRowBlocks) {
    DFlashSpec s;
    s.sliding_window = 4;
    DFlashModel m(s, 3);
    // The last row holds position 2, older than its neighbours, so visibility has to follow the
    // stored positions and not the row order.
    inject(m, {0, 1, 2, 3, 4, 5}, {5, 6, 7, 8, 9, 2}, 9);
    // Position 6 is hidden from rows 10 and 11, 7 shown to row 10 only.
    expect_argmax(m, {1, 2}, {10, 11}, {5, 6, 7, 8, 9, 2, -1, -1, -1, -1, -1, -1});
    // A single row is the smallest block argmax mode accepts, and its size differs from the block
    // above, so it cannot reuse that graph.
    expect_argmax(m, {4}, {10}, {5, 6, 7, 8, 9, 2, -1, -1, -1, -1, -1, -1});
}

TEST_F(DFlash, GatedConvolutionBothPhases) {
    // 24 taps over a block of 24 make more nodes than 256 a layer and 1024 more.
    for (int taps : {1, 3, 24}) {
        SCOPED_TRACE("taps " + std::to_string(taps));
        DFlashSpec s;
        s.conv_taps = taps;
        DFlashModel m(s, 4);
        inject(m, {0, 1, 2}, {0, 1, 2}, 10);
        std::vector<int32_t> tok = {5, 6, 7, 8}, pos = {3, 4, 5, 6};
        // A kernel may not be wider than the block, so for 24 taps the four starting rows grow to
        // 24, with positions running on from 7. For 1 and 3 taps the loop does nothing.
        for (int i = 4; i < taps; ++i) {
            tok.push_back(int32_t(5 + i % 30));
            pos.push_back(3 + i);
        }
        expect_argmax(m, tok, pos, kCtx12);
        // The next pass makes a new model, whose arrays may land at the addresses of this one, so
        // graphs and host buffers keyed by address are dropped first.
        VXGgml_DFlashResetCaches();
        VXGgml_ClearHostBufferCache();
    }
}

TEST_F(DFlash, SelectorCandidatesAndScores) {
    struct Case {
        int n_block;
        float scale, cap;
        bool conv;
    };
    // A block of 2 has one proposal row, the fewest the selector takes. The third case joins a
    // scale with a soft cap, and the last runs the convolution ahead of the selector.
    for (const Case& c : {Case{2, 1.0f, 0.0f, false}, Case{4, 1.0f, 0.0f, false}, Case{4, 0.7f, 3.0f, false},
                          Case{5, 1.3f, 0.0f, true}}) {
        SCOPED_TRACE("n_block " + std::to_string(c.n_block) + " scale " + std::to_string(c.scale));
        DFlashSpec s;
        s.sel_dim = 8;
        s.sel_top_k = 3;
        s.logit_scale = c.scale;
        s.logit_softcap = c.cap;
        s.conv_taps = c.conv ? 2 : 0;
        DFlashModel m(s, 5);
        inject(m, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 11);
        std::vector<int32_t> tok(size_t(c.n_block), 9), pos;
        // The first token differs from the filler 9 in the other rows, so a mix-up between the
        // block's first row and its proposal rows would change the scores.
        tok[0] = 12;
        for (int i = 0; i < c.n_block; ++i) pos.push_back(5 + i);
        expect_selector(m, tok, pos, kCtx12);
        VXGgml_DFlashResetCaches();
        VXGgml_ClearHostBufferCache();
    }
}

TEST_F(DFlash, CachesHeldInCallMemoryComeBackWhole) {
    // Off the wrap alignment and no room for device copies: every cache is uploaded into
    // the call's memory and read back after the run, and no graph is kept over it.
    VXGgml_SetDeviceCopyBudget(1);
    DFlashSpec s;
    s.cache_offset = 1;
    DFlashModel m(s, 11);
    inject(m, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 14);
    EXPECT_LT(m.written_rows_diff({0, 1, 2, 3, 4}), kRowTol);
    expect_argmax(m, {3, 39, 39, 39}, {5, 6, 7, 8}, kCtx12);
    // A second, smaller inject over the same caches: the whole cache travels to call memory and
    // back, and the five older rows must survive the trip.
    inject(m, {5, 6}, {5, 6}, 15);
    std::vector<int32_t> ctx = kCtx12;
    ctx[5] = 5;
    ctx[6] = 6;
    expect_argmax(m, {8, 39, 39}, {7, 8, 9}, ctx);
    // Covers rows from both injects, so a write-back that restored just the newest rows would fail
    // here.
    EXPECT_LT(m.written_rows_diff({0, 1, 2, 3, 4, 5, 6}), kRowTol);
    // DfBuild::keep declines a graph while write-backs are pending, because a replay would skip
    // copying the rows back to the host.
    EXPECT_EQ(in_use(vxg_dflash::g_df_inject_pools[0]) + in_use(vxg_dflash::g_df_draft_pools[0]), 0);
    // Restores the setting, which would otherwise carry over into later tests.
    VXGgml_SetDeviceCopyBudget(0);
}

// The per-layer arrays of an inject call with every layer the first one.
struct LayerCopies {
    // These vectors own the arrays that repeat_first points the arguments at, so the object must
    // outlive the inject call that uses them.
    std::vector<const void*> wk, wv;
    std::vector<int> wk_type, wv_type;
    std::vector<int64_t> wk_ne0, wk_ne1, wv_ne0, wv_ne1;
    std::vector<uint64_t> wk_bytes, wv_bytes;
    std::vector<const float*> k_norm;
    std::vector<void*> k_cache, v_cache;

    // Entry 0 of each array is copied before the pointers in a are replaced; the other order would
    // read from the new arrays instead of the model's.
    void repeat_first(vxg_test::DFlashInjectArgs& a, int n_layers) {
        wk.assign(size_t(n_layers), a.wk[0]), wv.assign(size_t(n_layers), a.wv[0]);
        wk_type.assign(size_t(n_layers), a.wk_type[0]), wv_type.assign(size_t(n_layers), a.wv_type[0]);
        wk_ne0.assign(size_t(n_layers), a.wk_ne0[0]), wk_ne1.assign(size_t(n_layers), a.wk_ne1[0]);
        wv_ne0.assign(size_t(n_layers), a.wv_ne0[0]), wv_ne1.assign(size_t(n_layers), a.wv_ne1[0]);
        wk_bytes.assign(size_t(n_layers), a.wk_bytes[0]), wv_bytes.assign(size_t(n_layers), a.wv_bytes[0]);
        k_norm.assign(size_t(n_layers), a.k_norm[0]);
        k_cache.assign(size_t(n_layers), a.k_cache[0]), v_cache.assign(size_t(n_layers), a.v_cache[0]);
        a.n_layers = n_layers;
        a.wk = wk.data(), a.wv = wv.data(), a.wk_type = wk_type.data(), a.wv_type = wv_type.data();
        a.wk_ne0 = wk_ne0.data(), a.wk_ne1 = wk_ne1.data(), a.wv_ne0 = wv_ne0.data(), a.wv_ne1 = wv_ne1.data();
        a.wk_bytes = wk_bytes.data(), a.wv_bytes = wv_bytes.data(), a.k_norm = k_norm.data();
        a.k_cache = k_cache.data(), a.v_cache = v_cache.data();
    }
};

TEST_F(DFlash, RefusalsTouchNothing) {
    DFlashSpec sel;
    sel.sel_dim = 8;
    sel.sel_top_k = 3;
    DFlashModel m(DFlashSpec{}, 6), ms(sel, 6);
    const auto f = m.features(2, 1);
    struct InjectCase {
        int count;
        std::vector<int64_t> slots;
        const char* message;
    };
    // The refusals name the first bad row: slot 12 is one past the end of a 12-row cache, and -1
    // is one before its start.
    for (const InjectCase& c : {InjectCase{0, {}, "DFlash inject: invalid arguments."},
                                InjectCase{2, {0, 12}, "DFlash inject: slot 12 of row 1 is outside the cache of 12 rows."},
                                InjectCase{2, {-1, 0}, "DFlash inject: slot -1 of row 0 is outside the cache of 12 rows."}}) {
        EXPECT_EQ(m.inject(f.data(), c.count, c.slots, {0, 1}), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), c.message);
    }
    if (!kept_type()) {
        // Nothing kept to replay: null features cannot build.
        EXPECT_EQ(m.inject(nullptr, 2, {0, 1}, {0, 1}), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "DFlash inject: features, positions and slots are needed to build the graph.");
    }
    // The declared feature width disagrees with the weight, which must be refused before a matrix
    // product is built over it.
    EXPECT_EQ(m.inject(f.data(), 2, {0, 1}, {0, 1}, 25), 0);  // fc is 24 wide
    EXPECT_STREQ(VXGgml_GetLastError(), "DFlash inject: fc is not a usable 25 x 32 weight.");
    {
        // 5000 layers (each the first one's weights and caches) outgrow the 32 MiB metadata context.
        LayerCopies copies;
        // The callback swaps in the repeated arrays before the call. At 24 tensors a layer, 5000
        // layers ask for 120016 tensors with the base 16, so the room check refuses before any
        // tensor is made.
        EXPECT_EQ(m.inject(f.data(), 2, {0, 1}, {0, 1}, -1,
                           [&](vxg_test::DFlashInjectArgs& a) { copies.repeat_first(a, 5000); }),
                  0);
        EXPECT_STREQ(VXGgml_GetLastError(), "DFlash inject: 5000 layers need more graph than one context holds.");
    }
    // The key caches began as zeros, so a single other value would mean that one of the refused
    // injects had written a row.
    for (const auto& l : m.layers)
        EXPECT_TRUE(std::all_of(l.k_cache.begin(), l.k_cache.end(), [](float v) { return v == 0.0f; }));

    struct DraftCase {
        DFlashModel* model;
        std::vector<int32_t> tokens;
        const char* message;
    };
    DFlashSpec conv;
    conv.conv_taps = 3;
    DFlashModel mc(conv, 6);
    // Two layers of 1000 taps outgrow the 32 MiB metadata context.
    DFlashSpec wide;
    wide.conv_taps = 1000;
    // Paired below with a block of 1000 tokens, so that the kernel passes the block width check
    // and the refusal comes from the size of the graph.
    DFlashModel mw(wide, 6);
    for (const DraftCase& c :
         {DraftCase{&m, {}, "DFlash draft: invalid arguments."},
          DraftCase{&m, {1, 40}, "DFlash draft: token 40 is outside its table of 40 rows."},
          DraftCase{&m, {-2, 1}, "DFlash draft: token -2 is outside its table of 40 rows."},
          DraftCase{&ms, {1}, "DFlash draft: selector needs at least one proposal row and top_k <= vocab."},
          DraftCase{&mc, {1, 2}, "DFlash draft: conv_kernel_size exceeds the block width."},
          DraftCase{&mw, std::vector<int32_t>(1000, 1),
                    "DFlash draft: 2 layers of 1000 convolution taps need more graph than one context holds."}}) {
        DFlashDraftOut out;
        std::vector<int32_t> pos(c.tokens.size(), 5);
        // The outputs are not looked at, just the return value and the message.
        EXPECT_EQ(c.model->draft(c.tokens, pos, kCtx12, out), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), c.message);
    }
    DFlashSpec odd;
    // Rotation works on pairs of values, so both entry points have to turn away an odd head width.
    odd.head_dim = 15;
    DFlashModel mo(odd, 6);
    {
        DFlashDraftOut o;
        EXPECT_EQ(mo.draft({1, 2}, {5, 6}, kCtx12, o), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "DFlash draft: head_dim 15 is odd; the rotation needs pairs.");
        const auto fo = mo.features(1, 1);
        EXPECT_EQ(mo.inject(fo.data(), 1, {0}, {0}), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "DFlash inject: head_dim 15 is odd; the rotation needs pairs.");
    }
    // top_k above the vocabulary.
    DFlashSpec big = sel;
    // One more than the 40 tokens of the vocabulary. The lone-token case above meets the same
    // message from its other half, a block with no proposal row.
    big.sel_top_k = 41;
    DFlashModel mb(big, 6);
    DFlashDraftOut out;
    EXPECT_EQ(mb.draft({1, 2}, {5, 6}, kCtx12, out), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "DFlash draft: selector needs at least one proposal row and top_k <= vocab.");
}

TEST_F(DFlash, ReplaysOnlyMatchingSizes) {
    if (!kept_type()) GTEST_SKIP() << "graphs are rebuilt every call on the CPU";
    DFlashModel m(DFlashSpec{}, 7);
    inject(m, {0, 1, 2}, {0, 1, 2}, 12);
    expect_argmax(m, {3, 4, 5}, {3, 4, 5}, kCtx12);
    // The same keys with other sizes are new graphs, not replays over the old ones.
    auto before = g_df_counts;
    DFlashDraftOut out;
    // Tokens, positions and context repeat the call above; the trailing argument changes a size,
    // and that alone must lead to a build.
    ASSERT_EQ(m.draft({3, 4, 5}, {3, 4, 5}, kCtx12, out, 8), 1) << VXGgml_GetLastError();
    const auto f = m.features(3, 16);
    ASSERT_EQ(m.inject(f.data(), 3, {3, 4, 5}, {3, 4, 5}, 12), 1) << VXGgml_GetLastError();
    EXPECT_EQ(g_df_counts.draft_builds - before.draft_builds, 1u);
    EXPECT_EQ(g_df_counts.inject_builds - before.inject_builds, 1u);
    // The sum of both replay counters has to stand still, so neither call may have run over an old
    // graph.
    EXPECT_EQ(g_df_counts.draft_replays + g_df_counts.inject_replays,
              before.draft_replays + before.inject_replays);

    // Argmax and selector mode over one key: each gets its own graph and stays right.
    DFlashSpec sel;
    sel.sel_dim = 8;
    sel.sel_top_k = 3;
    DFlashModel ms(sel, 7);
    inject(ms, {0, 1, 2}, {0, 1, 2}, 12);
    expect_selector(ms, {3, 4, 5}, {3, 4, 5}, kCtx12);
    // Switches the same model to argmax mode, so weights and caches, and with them the key, stay
    // as they were.
    ms.s.sel_dim = 0;
    before = g_df_counts;
    expect_argmax(ms, {3, 4, 5}, {3, 4, 5}, kCtx12);
    ms.s.sel_dim = 8;
    ms.s.sel_top_k = 2;
    expect_selector(ms, {3, 4, 5}, {3, 4, 5}, kCtx12);
    // One build for argmax mode and one for the selector with two candidates.
    EXPECT_EQ(g_df_counts.draft_builds - before.draft_builds, 2u);
    ms.s.sel_top_k = 3;
    // Going back to three candidates builds again: the first graph of that shape is no longer
    // held, so the count rises from 2 to 3.
    expect_selector(ms, {3, 4, 5}, {3, 4, 5}, kCtx12);
    EXPECT_EQ(g_df_counts.draft_builds - before.draft_builds, 3u);
}

TEST_F(DFlash, NineCountsEvictTheOldestInjectGraphAndResetEmptiesBothPools) {
    if (!kept_type()) GTEST_SKIP() << "graphs are rebuilt every call on the CPU";
    DFlashModel m(DFlashSpec{}, 8);
    const auto f = m.features(9, 13);
    // Injects the first count rows of one shared feature array. The models and pointers stay the
    // same, so count is the part of the key that changes.
    auto run = [&](int count) {
        std::vector<int64_t> slots;
        std::vector<int32_t> pos;
        for (int i = 0; i < count; ++i) {
            slots.push_back(i);
            pos.push_back(i);
        }
        return m.inject(f.data(), count, slots, pos);
    };
    // Eight different counts fill the pool's slots without evicting anything.
    for (int count = 1; count <= 8; ++count) ASSERT_EQ(run(count), 1) << VXGgml_GetLastError();
    auto& pool = vxg_dflash::g_df_inject_pools[0];
    EXPECT_EQ(in_use(pool), 8);
    // A replay must also refresh the slot's age. Without that, count 1 would be the oldest and the
    // next call would evict it instead of count 2.
    ASSERT_EQ(run(1), 1);  // count 1 is now the most recent
    ASSERT_EQ(run(9), 1);  // evicts count 2
    EXPECT_EQ(in_use(pool), 8);
    // Looks for the keys themselves, because the number of used slots stays at 8 whichever graph
    // was evicted.
    bool has2 = false, has1 = false;
    for (const auto& s : pool.slots) {
        has2 |= s.in_use && s.key_n == 2;
        has1 |= s.in_use && s.key_n == 1;
    }
    EXPECT_FALSE(has2);
    EXPECT_TRUE(has1);
    DFlashDraftOut out;
    // Puts one graph into the draft pool, so the reset below can be seen to empty both pools.
    ASSERT_EQ(m.draft({1, 2}, {9, 10}, kCtx12, out), 1) << VXGgml_GetLastError();
    EXPECT_EQ(in_use(vxg_dflash::g_df_draft_pools[0]), 1);
    VXGgml_DFlashResetCaches();
    EXPECT_EQ(in_use(pool), 0);
    EXPECT_EQ(in_use(vxg_dflash::g_df_draft_pools[0]), 0);
}

TEST_F(DFlash, SelectorFailsWithoutTopK) {
    if (vxg::g_backend_type.load() != vxg::kBackendMetal) GTEST_SKIP() << "the stand-in's table";
    vxg::platform::metal_standin_set_op_refused(GGML_OP_TOP_K, true);
    DFlashSpec s;
    s.sel_dim = 8;
    s.sel_top_k = 3;
    DFlashModel m(s, 9);
    DFlashDraftOut out;
    EXPECT_EQ(m.draft({1, 2, 3}, {5, 6, 7}, kCtx12, out), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "DFlash draft: this backend has no top-k over the vocabulary.");
    // The failed build must give its claimed slot back empty, which the DfBuild destructor sees to
    // when keep was not reached.
    EXPECT_EQ(in_use(vxg_dflash::g_df_draft_pools[0]), 0);
}

}  // namespace
