/*
 * Runs the draft entry point on tiny models of both kinds, V4 and V4.1. One test compares tokens
 * and confidences with a reference computed from the same weights, then checks that a forward
 * after drafting equals one on a twin model that never drafted. The other counts cached graphs
 * across two slots and sends calls that must be refused. A slot needs a forward before it can
 * draft, so each test feeds a prompt first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_slot.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_loaded_model.h"
#include "testing/dsv4_reference.h"

namespace vxg_test {
namespace {

// A fixed, varied prompt: with a vocabulary of 64 it runs 3, 32, 61, 26 and so on. 29 shares no
// factor with 64, so no token repeats within 64 positions.
std::vector<int32_t> prompt(int64_t n, int vocab) {
    std::vector<int32_t> t(static_cast<size_t>(n));
    for (int64_t p = 0; p < n; ++p) t[size_t(p)] = int32_t((p * 29 + 3) % vocab);
    return t;
}

// The slot fields that a draft must not change, copied so they can be compared after the call.
struct SlotView {
    int32_t n_past, spec_start, spec_end;
    bool failed;
    bool operator==(const SlotView& o) const {
        return n_past == o.n_past && spec_start == o.spec_start && spec_end == o.spec_end && failed == o.failed;
    }
};

SlotView view(const vxg_dsv4::dsv4_model& m) {
    const vxg_dsv4::dsv4_slot& s = *m.active_slot;
    return {s.n_past, s.spec_start, s.spec_end, s.failed};
}

class Dsv4DsparkDraft : public ::testing::Test {
protected:
    void SetUp() override { dsv4_no_trim_headroom(); }
};

// The draft matches the double reference in tokens and confidences, its first Markov bias
// row being the input token's; it leaves the slot as it was, so a following forward
// equals one on a model that never drafted. Prompts shorter and longer than the window.
TEST_F(Dsv4DsparkDraft, MatchesReferenceAndLeavesTheSlot) {
    for (const bool v41 : {false, true}) {
        Dsv4KitConfig c = dsv4_tiny_config(v41);
        c.indexer_top_k = 64;  // every compressed row visible: no sparse choice
        Dsv4LoadedModel a(c, {128, 16, true});
        ASSERT_NE(a.model(), nullptr) << a.log();
        Dsv4LoadedModel b(c, {128, 16, true});
        ASSERT_NE(b.model(), nullptr) << b.log();
        ASSERT_EQ(VXGgml_Dsv4DsparkBlockSize(a.handle()), c.dspark_block_size);
        const int B = c.dspark_block_size;
        std::vector<int32_t> toks(static_cast<size_t>(B));
        std::vector<float> conf(static_cast<size_t>(B));
        // Nothing has been fed yet, so the slot has no committed position and the draft is
        // refused.
        EXPECT_EQ(VXGgml_Dsv4DsparkDraft(a.handle(), 3, toks.data(), conf.data()), 0) << "n_past 0";

        int compared = 0;
        for (const int64_t n : {int64_t(5), int64_t(21)}) {
            const std::vector<int32_t> p = prompt(n, c.n_vocab);
            // The entry points report success differently: 1 from the reset, 0 from a forward, and
            // the block size from a draft, where 0 means failure.
            ASSERT_EQ(VXGgml_Dsv4ResetChecked(a.handle()), 1);
            ASSERT_EQ(VXGgml_Dsv4Forward(a.handle(), p.data(), int(n), nullptr), 0);
            // The second token runs on the graph cached by the first, so inputs left over from the
            // previous draft would show up as a mismatch.
            for (const int token : {7, 42}) {
                const SlotView before = view(*a.model());
                ASSERT_EQ(VXGgml_Dsv4DsparkDraft(a.handle(), token, toks.data(), conf.data()), B);
                EXPECT_TRUE(view(*a.model()) == before);
                const Dsv4DraftRef want = dsv4_dspark_draft_ref(a.kit(), a.drafter(), c, *a.model(), p, token);
                // Probabilities in [0, 1] through the model's F16 caches and attention: 2^-11 a term.
                for (int i = 0; i < B; ++i) {
                    EXPECT_NEAR(conf[size_t(i)], want.confidence[size_t(i)], 2e-3)
                        << "v41 " << v41 << " n " << n << " token " << i;
                    // When the two best reference scores are this close, rounding may swap them,
                    // so the token is compared only above the margin.
                    if (want.margins[size_t(i)] > 1e-3)
                        EXPECT_EQ(toks[size_t(i)], want.tokens[size_t(i)]) << v41 << " " << n << " " << i;
                    ++compared;
                    // A differing token changes the Markov bias of every later step, after which
                    // the two chains can no longer be compared.
                    if (toks[size_t(i)] != want.tokens[size_t(i)]) break;  // the chain follows its own tokens
                }
            }
        }
        // Two prompts times two tokens make four chains, so this asks for more than two compared
        // positions per chain on average.
        EXPECT_GT(compared, 4 * 2) << "chains broke off early; v41 " << v41;

        // Drafting left the caches alone: the next forward equals the undrafted model's.
        const std::vector<int32_t> p = prompt(21, c.n_vocab);
        // Model a still stands after the 21-token prompt of the last loop pass, so b is fed the
        // same prompt to reach the same position.
        ASSERT_EQ(VXGgml_Dsv4Forward(b.handle(), p.data(), 21, nullptr), 0);
        // NaN is unequal to itself, so the final comparison fails if a forward leaves its logits
        // unwritten.
        std::vector<float> la(static_cast<size_t>(c.n_vocab), NAN), lb(static_cast<size_t>(c.n_vocab), NAN);
        const int32_t next = 9;
        ASSERT_EQ(VXGgml_Dsv4Forward(a.handle(), &next, 1, la.data()), 0);
        ASSERT_EQ(VXGgml_Dsv4Forward(b.handle(), &next, 1, lb.data()), 0);
        EXPECT_EQ(la, lb) << v41;
    }
}

// One draft graph per slot, reused by later drafts of that slot; refusals change nothing.
TEST_F(Dsv4DsparkDraft, GraphPerSlotAndRefusals) {
    for (const bool v41 : {false, true}) {
        Dsv4KitConfig c = dsv4_tiny_config(v41);
        Dsv4LoadedModel a(c, {128, 16, true});
        ASSERT_NE(a.model(), nullptr) << a.log();
        vxg_dsv4::dsv4_model& m = *a.model();
        const int B = c.dspark_block_size;
        std::vector<int32_t> toks(static_cast<size_t>(B));
        std::vector<float> conf(static_cast<size_t>(B));
        const std::vector<int32_t> p = prompt(9, c.n_vocab);
        ASSERT_EQ(VXGgml_Dsv4Forward(a.handle(), p.data(), 9, nullptr), 0);
        // Taken after the forward, so that only graphs added by drafting are counted.
        const uint64_t graphs = m.graph_cache_size;
        ASSERT_EQ(VXGgml_Dsv4DsparkDraft(a.handle(), 1, toks.data(), conf.data()), B) << v41;
        std::vector<int32_t> again(static_cast<size_t>(B));
        ASSERT_EQ(VXGgml_Dsv4DsparkDraft(a.handle(), 1, again.data(), conf.data()), B);
        EXPECT_EQ(again, toks);
        // Two drafts on one slot add one graph: the first builds it, the second finds it.
        EXPECT_EQ(m.graph_cache_size, graphs + 1) << v41;
        for (float v : conf) EXPECT_TRUE(v > 0.0f && v < 1.0f) << v;
        for (int32_t t : toks) EXPECT_TRUE(t >= 0 && t < c.n_vocab) << t;

        // Another slot has another id and so another graph key. It needs a forward of its own
        // before it can draft.
        const int other = VXGgml_Dsv4SlotAlloc(a.handle());
        ASSERT_EQ(VXGgml_Dsv4SetActiveSlot(a.handle(), other), 0);
        ASSERT_EQ(VXGgml_Dsv4Forward(a.handle(), p.data(), 3, nullptr), 0);
        // Counted again because the forward on the new slot may have added a graph of its own.
        const uint64_t with_other = m.graph_cache_size;
        ASSERT_EQ(VXGgml_Dsv4DsparkDraft(a.handle(), 1, toks.data(), conf.data()), B);
        EXPECT_EQ(m.graph_cache_size, with_other + 1) << v41;

        const SlotView before = view(m);
        // Each call breaks one condition only. -1 and n_vocab are the values just outside the
        // valid token range.
        EXPECT_EQ(VXGgml_Dsv4DsparkDraft(a.handle(), -1, toks.data(), conf.data()), 0);
        EXPECT_EQ(VXGgml_Dsv4DsparkDraft(a.handle(), c.n_vocab, toks.data(), conf.data()), 0);
        EXPECT_EQ(VXGgml_Dsv4DsparkDraft(a.handle(), 1, nullptr, conf.data()), 0);
        EXPECT_EQ(VXGgml_Dsv4DsparkDraft(a.handle(), 1, toks.data(), nullptr), 0);
        EXPECT_EQ(VXGgml_Dsv4DsparkDraft(nullptr, 1, toks.data(), conf.data()), 0);
        EXPECT_TRUE(view(m) == before);
    }
}

}  // namespace
}  // namespace vxg_test
