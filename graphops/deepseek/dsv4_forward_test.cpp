/*
 * Runs tiny generated models through the C entry points and checks logits, slot state, return
 * codes and log lines. Most numeric tests reach the same token sequence by two routes and compare
 * the last logits by relative error and by the winning token; the chunking test also compares
 * against a double-precision reference. Handles carry state from call to call, so a test either
 * loads a fresh model or resets the slot before it starts a new sequence. Forward reports success
 * as 0, whereas the speculative forward, rewind, truncate and reset report it as 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/dsv4_forward_perf.h"
#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_slot.h"
#include "graphops/dsv4.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_loaded_model.h"
#include "testing/dsv4_reference.h"
#include "testing/scoped_env.h"

namespace vxg_test {
namespace {

using Logits = std::vector<float>;

// Builds a repeatable token sequence whose ids stay within 0 to vocab - 1. Salt shifts the whole
// sequence: before the modulo, salt 0 starts 11, 48, 85 and salt 5 starts 76, 113, 150.
std::vector<int32_t> prompt(int64_t n, int vocab, int salt = 0) {
    std::vector<int32_t> t(static_cast<size_t>(n));
    for (int64_t p = 0; p < n; ++p) t[size_t(p)] = int32_t((p * 37 + 11 + salt * 13) % vocab);
    return t;
}

// Divides the largest absolute difference by the largest magnitude in b, so b is the reference and
// the order of arguments matters. For b = {2, -4} and a = {2, -3.9} the result is 0.1 / 4 = 0.025.
// Vector a must be at least as long as b.
double max_rel(const Logits& a, const Logits& b) {
    double amax = 0.0, err = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
        amax = std::max(amax, double(std::fabs(b[i])));
        err = std::max(err, double(std::fabs(a[i] - b[i])));
    }
    // The floor keeps an all-zero reference from dividing by zero.
    return err / std::max(amax, 1e-30);
}

// On a tie the lowest index wins.
int argmax(const Logits& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }

// Copies row i out of a flat block of n_vocab values per row; the block must hold at least i + 1
// rows.
Logits row(const std::vector<float>& rows, int64_t i, int64_t n_vocab) {
    return Logits(rows.begin() + i * n_vocab, rows.begin() + (i + 1) * n_vocab);
}

// A loaded model with a quiet log; asserts it loaded.
#define LOAD_MODEL(var, cfg, spec) \
    Dsv4LoadedModel var(cfg, spec);  \
    ASSERT_NE(var.model(), nullptr) << var.log();

class Dsv4Forward : public ::testing::Test {
protected:
    void SetUp() override { dsv4_no_trim_headroom(); }
};

// One long Forward, single-token Forwards and a 4-token micro-batch size give the same
// last logits as the double reference, over more positions than the raw ring holds plus
// the window and past a 128-position block; intermediate decode logits match too.
TEST_F(Dsv4Forward, ChunkingDoesNotChangeLogits) {
    Dsv4KitConfig c = dsv4_tiny_config(false);
    c.indexer_top_k = 72;  // covers every ratio-4 row: no sparse choice
    const int64_t n = 280;
    const std::vector<int32_t> tokens = prompt(n, c.n_vocab);
    // Prefix lengths at which the reference is computed. They must ascend, because the decode loop
    // below walks them with one index, and the last must equal n, because want.back() serves as
    // the reference for the whole prompt.
    const std::vector<int64_t> ends = {1, 64, 129, 200, 265, 280};
    LOAD_MODEL(big, c, (Dsv4LoadSpec{320, 64}));
    // Guards the test's own premise: if the tiny model's ring grew, 280 tokens might no longer run
    // past it and the comparison would prove less.
    ASSERT_LT(big.model()->ring_rows + big.model()->sliding_window, n);
    const std::vector<Vec> want = dsv4_model_ref(big.kit(), c, *big.model(), tokens, ends);

    Logits whole(size_t(c.n_vocab));
    ASSERT_EQ(VXGgml_Dsv4Forward(big.handle(), tokens.data(), int(n), whole.data()), 0);
    EXPECT_EQ(VXGgml_Dsv4NPast(big.handle()), n);

    LOAD_MODEL(small, c, (Dsv4LoadSpec{320, 4}));
    Logits chunked(size_t(c.n_vocab));
    ASSERT_EQ(VXGgml_Dsv4Forward(small.handle(), tokens.data(), int(n), chunked.data()), 0);

    // The same model is used again for the single-token run, so its slot has to go back to
    // position 0 first.
    ASSERT_EQ(VXGgml_Dsv4ResetChecked(big.handle()), 1);
    Logits single(size_t(c.n_vocab));
    size_t next_end = 0;
    for (int64_t p = 0; p < n; ++p) {
        ASSERT_EQ(VXGgml_Dsv4Forward(big.handle(), tokens.data() + p, 1, single.data()), 0) << p;
        // After token p the slot holds p + 1 tokens, so p = 63 is compared with the reference for
        // prefix 64. The last match comes at p = 279, when the loop ends, so next_end is not used
        // past the array.
        if (p + 1 == ends[next_end]) {
            EXPECT_LT(relative_error(single, want[next_end]), 2e-3) << "decode after " << p + 1;
            ++next_end;
        }
    }
    // Against the double reference: F16 caches and flash attention's F16 Q (2^-11 a term)
    // through every layer. Between the chunkings only flipped F16 roundings differ.
    for (const auto& [name, got] : {std::pair{"whole", &whole}, {"ubatch 4", &chunked}, {"single", &single}}) {
        // Each route is held to the reference at 2e-3 and to the one-call result at the tighter
        // 1e-3, so a drift shared by all routes and a difference between them are both caught.
        EXPECT_LT(relative_error(*got, want.back()), 2e-3) << name;
        EXPECT_LT(max_rel(*got, whole), 1e-3) << name;
        EXPECT_EQ(argmax(*got), argmax(whole)) << name;
    }
}

// Takes a by value, so the caller's vector stays as it was.
std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Forwards the tokens from the active slot's current position and returns the logits after the
// last one. It uses EXPECT because the fatal ASSERT macros cannot be used in a function that
// returns a value; a failed forward is recorded and the test goes on.
Logits forward_last(void* model, const std::vector<int32_t>& tokens) {
    Logits out(static_cast<size_t>(VXGgml_Dsv4VocabSize(model)));
    EXPECT_EQ(VXGgml_Dsv4Forward(model, tokens.data(), int(tokens.size()), out.data()), 0);
    return out;
}

// Between other geometries of the same tokens: an F32 ulp can flip the rounding of a cached
// key, F16 (2^-11) or, for V4.1, FP8 (2^-4) of one term; 1e-3 and 1e-2 bound those.
void expect_close(const Logits& got, const Logits& want, double tol, const std::string& what) {
    EXPECT_LT(max_rel(got, want), tol) << what;
    EXPECT_EQ(argmax(got), argmax(want)) << what;
}

// The rows of a speculative verify equal decodes one token at a time; after a rewind
// into the block, forwarding from there equals the straight path.
TEST_F(Dsv4Forward, SpecRowsEqualDecodesAndRewindResumes) {
    for (const bool v41 : {false, true}) {
        const std::string name = v41 ? "V4.1" : "V4";
        const double tol = v41 ? 1e-2 : 1e-3;  // V4.1 keys pass an FP8 round trip
        Dsv4KitConfig c = dsv4_tiny_config(v41);
        c.indexer_top_k = 64;
        LOAD_MODEL(a, c, (Dsv4LoadSpec{128, 16, true}));
        LOAD_MODEL(b, c, (Dsv4LoadSpec{128, 16, true}));
        const int64_t V = c.n_vocab;
        const std::vector<int32_t> head = prompt(10, c.n_vocab), block = prompt(4, c.n_vocab, 5);
        // Both models take the same ten tokens first, so the block that follows starts from equal
        // state at position 10. Passing null asks for no logits.
        ASSERT_EQ(VXGgml_Dsv4Forward(a.handle(), head.data(), 10, nullptr), 0);
        ASSERT_EQ(VXGgml_Dsv4Forward(b.handle(), head.data(), 10, nullptr), 0);
        std::vector<float> rows(size_t(4 * V));
        ASSERT_EQ(VXGgml_Dsv4ForwardSpec(a.handle(), block.data(), 4, rows.data()), 1) << name;
        const vxg_dsv4::dsv4_slot& s = *a.model()->active_slot;
        // Ten prompt tokens plus the block of four give 14, and the recorded speculative range is
        // 10 to 14.
        EXPECT_EQ(s.n_past, 14);
        EXPECT_EQ(s.spec_start, 10);
        EXPECT_EQ(s.spec_end, 14);
        // Row i holds the logits after block tokens 0 to i. Model b advances by one token per
        // pass, so the passes must run in this order for its state to match the row.
        for (int i = 0; i < 4; ++i)
            expect_close(row(rows, i, V), forward_last(b.handle(), {block[size_t(i)]}), tol,
                         name + " row " + std::to_string(i));

        if (v41) {
            // The start of the block itself is refused for V4.1: with a block over 10 to 14,
            // positions 11 to 14 can be rewound to but 10 cannot.
            EXPECT_EQ(VXGgml_Dsv4Rewind(a.handle(), 10), 0) << "before the window";
            // The targets descend because each rewind shortens the sequence. The last one leaves
            // 11 tokens, the prompt and block[0], so the next verify feeds the remaining three
            // from block + 1 and ends at 14 again.
            for (int n : {14, 13, 11}) EXPECT_EQ(VXGgml_Dsv4Rewind(a.handle(), n), 1) << n;
            ASSERT_EQ(VXGgml_Dsv4ForwardSpec(a.handle(), block.data() + 1, 3, rows.data()), 1);
        }
        // Position 12 keeps the ten prompt tokens and the first two of the block, which is the
        // prefix the straight run below is given.
        ASSERT_EQ(VXGgml_Dsv4Rewind(a.handle(), 12), 1) << name;
        const std::vector<int32_t> tail = {33, 2, 17};
        const Logits resumed = forward_last(a.handle(), tail);
        LOAD_MODEL(straight, c, (Dsv4LoadSpec{128, 16, true}));
        // The straight run takes 10 + 2 + 3 = 15 tokens in one call on a model that has never
        // rewound.
        const Logits want = forward_last(straight.handle(), concat(concat(head, {block[0], block[1]}), tail));
        expect_close(resumed, want, tol, name + " resumed");
    }
}

// V4.1: cutting back to the checkpoint taken by a prompt forward (further back than the
// rings reach) and forwarding on equals computing the new sequence from scratch.
TEST_F(Dsv4Forward, V41TruncateToCheckpointEqualsRecomputing) {
    Dsv4KitConfig c = dsv4_tiny_config(true);
    c.indexer_top_k = 256;
    LOAD_MODEL(a, c, (Dsv4LoadSpec{320, 16}));
    const std::vector<int32_t> head = prompt(20, c.n_vocab);
    ASSERT_EQ(VXGgml_Dsv4Forward(a.handle(), head.data(), 20, nullptr), 0);
    EXPECT_EQ(a.model()->active_slot->checkpoint_pos, 20);
    // Two more than the rewind window, so position 20 is out of reach of a plain rewind and only
    // the checkpoint can bring it back.
    const int64_t far = a.model()->rewind_window + 2;
    const std::vector<int32_t> more = prompt(far, c.n_vocab, 3);
    // The tokens go in one at a time because a forward of several tokens would take a new
    // checkpoint and replace the one at 20.
    for (int32_t t : more) ASSERT_EQ(VXGgml_Dsv4Forward(a.handle(), &t, 1, nullptr), 0);
    EXPECT_EQ(a.model()->active_slot->checkpoint_pos, 20) << "single tokens take no checkpoint";
    ASSERT_EQ(VXGgml_Dsv4Truncate(a.handle(), 20), 1);
    const std::vector<int32_t> tail = prompt(5, c.n_vocab, 9);
    const Logits got = forward_last(a.handle(), tail);
    // The recomputation uses the same model, so the truncated sequence has to be cleared before
    // the 25 tokens are forwarded from position 0.
    ASSERT_EQ(VXGgml_Dsv4ResetChecked(a.handle()), 1);
    expect_close(got, forward_last(a.handle(), concat(head, tail)), 1e-2, "truncated");
}

// Two slots forwarded in turns give what each gives alone.
TEST_F(Dsv4Forward, InterleavedSlotsEqualSeparateRuns) {
    Dsv4KitConfig c = dsv4_tiny_config(false);
    c.indexer_top_k = 64;
    LOAD_MODEL(a, c, (Dsv4LoadSpec{128, 16}));
    const std::vector<int32_t> p0 = prompt(40, c.n_vocab), p1 = prompt(40, c.n_vocab, 7);
    const int second = VXGgml_Dsv4SlotAlloc(a.handle());
    ASSERT_GE(second, 0);
    Logits last[2];
    // Each slot gets eight tokens per turn, so five turns cover the 40. Switching after each turn
    // would expose state that leaks from one slot into the other.
    for (int64_t at = 0; at < 40; at += 8) {
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(VXGgml_Dsv4SetActiveSlot(a.handle(), k == 0 ? 0 : second), 0);
            const std::vector<int32_t>& p = k == 0 ? p0 : p1;
            // The turns at 0 and 8 are one eight-token forward, and those at 16, 24 and 32 are
            // eight single-token forwards, so both kinds of graph alternate between the slots.
            const int n = at < 16 ? 8 : 1;
            for (int64_t i = at; i < at + 8; i += n)
                last[k] = forward_last(a.handle(), std::vector<int32_t>(p.begin() + i, p.begin() + i + n));
        }
    }
    // The comparison model has seen no slot switching; it takes each prompt in one call, with a
    // reset between the two.
    LOAD_MODEL(b, c, (Dsv4LoadSpec{128, 16}));
    expect_close(last[0], forward_last(b.handle(), p0), 1e-3, "slot 0");
    ASSERT_EQ(VXGgml_Dsv4ResetChecked(b.handle()), 1);
    expect_close(last[1], forward_last(b.handle(), p1), 1e-3, "slot 1");
}

// Return codes of the forward entry points, and what each case leaves in the slot.
TEST_F(Dsv4Forward, ReturnCodes) {
    Dsv4KitConfig c = dsv4_tiny_config(true);
    // The load spec gives the context length, the micro-batch size and whether the drafter is
    // wanted. Model d therefore reports its block size further down, while plain reports 0.
    LOAD_MODEL(d, c, (Dsv4LoadSpec{32, 8, true}));
    LOAD_MODEL(plain, c, (Dsv4LoadSpec{32, 8}));
    LOAD_MODEL(v4, (dsv4_tiny_config(false)), (Dsv4LoadSpec{32, 8}));
    const int V = c.n_vocab;
    // The speculative forward writes one row of V values per token, so the buffer has room for 16
    // rows.
    std::vector<float> out(size_t(V) * 16);
    const std::vector<int32_t> ok = prompt(12, V);
    // The two ids just outside the valid range 0 to V - 1.
    const int32_t low = -1, high = V;

    EXPECT_EQ(VXGgml_Dsv4VocabSize(nullptr), 0);
    EXPECT_EQ(VXGgml_Dsv4CtxSize(nullptr), 0);
    EXPECT_EQ(VXGgml_Dsv4UBatch(nullptr), 0);
    EXPECT_EQ(VXGgml_Dsv4DsparkBlockSize(nullptr), 0);
    EXPECT_EQ(VXGgml_Dsv4VocabSize(d.handle()), V);
    EXPECT_EQ(VXGgml_Dsv4CtxSize(d.handle()), 32);
    EXPECT_EQ(VXGgml_Dsv4UBatch(d.handle()), 8);
    EXPECT_EQ(VXGgml_Dsv4DsparkBlockSize(d.handle()), c.dspark_block_size);
    EXPECT_EQ(VXGgml_Dsv4DsparkBlockSize(plain.handle()), 0);

    for (void* h : {d.handle(), v4.handle()}) {
        auto* m = static_cast<vxg_dsv4::dsv4_model*>(h);
        EXPECT_EQ(VXGgml_Dsv4Forward(nullptr, ok.data(), 1, out.data()), -1);
        EXPECT_EQ(VXGgml_Dsv4Forward(h, nullptr, 1, out.data()), -1);
        EXPECT_EQ(VXGgml_Dsv4Forward(h, ok.data(), 0, out.data()), -1);
        EXPECT_EQ(VXGgml_Dsv4Forward(h, &low, 1, out.data()), -1);
        EXPECT_EQ(VXGgml_Dsv4Forward(h, &high, 1, out.data()), -1);
        EXPECT_EQ(VXGgml_Dsv4ForwardSpec(h, &high, 1, out.data()), 0);
        // Refused arguments must leave the slot at position 0 and still usable, which the calls
        // below rely on.
        EXPECT_EQ(m->active_slot->n_past, 0);
        EXPECT_FALSE(m->active_slot->failed);

        EXPECT_EQ(VXGgml_Dsv4Forward(h, ok.data(), 1, nullptr), 0) << "null logits still advance";
        EXPECT_EQ(m->active_slot->checkpoint_pos, -1) << "one token takes no checkpoint";
        EXPECT_EQ(VXGgml_Dsv4Forward(h, ok.data() + 1, 2, out.data()), 0);
        // Only models that rewind through a checkpoint take one; it sits at the end of the
        // forward, 1 + 2 = 3.
        if (m->rewind_checkpoint) EXPECT_EQ(m->active_slot->checkpoint_pos, 3);
        const std::vector<int32_t> rest = prompt(30, V);
        // 3 + 30 = 33 exceeds the context of 32. The whole call is refused before a token is
        // consumed, so the position stays at 3 and 29 tokens still fit.
        std::string log = capture_output(stderr, [&] { EXPECT_EQ(VXGgml_Dsv4Forward(h, rest.data(), 30, out.data()), -2); });
        EXPECT_NE(log.find("[dsv4] context overflow: n_past=3 + 30 > n_ctx=32"), std::string::npos) << log;
        EXPECT_EQ(m->active_slot->n_past, 3);
        EXPECT_EQ(VXGgml_Dsv4Forward(h, rest.data(), 29, out.data()), 0) << "exactly filling the context";
        EXPECT_EQ(m->active_slot->n_past, 32);
        ASSERT_EQ(VXGgml_Dsv4ResetChecked(h), 1);

        // A graph that cannot be built fails the forward and leaves the slot failed.
        vxg_dsv4::dsv4_drop_slot_graphs(*m, m->active_slot->id);
        // The setter returns the builder that was in place, so it can be put back. The slot's
        // graphs are dropped first because the earlier one-token forward may have left a cached
        // graph, and reusing it would never call the throwing builder.
        auto saved = vxg_dsv4::dsv4_set_graph_builder(
            [](vxg_dsv4::dsv4_model&, ggml_context*, ggml_cgraph*, vxg_dsv4::graph_build_result&, int64_t, int64_t) {
                // The exception must not cross the C interface; the forward turns it into -3.
                throw std::runtime_error("no graph today");
            });
        capture_output(stderr, [&] { EXPECT_EQ(VXGgml_Dsv4Forward(h, ok.data(), 1, out.data()), -3); });
        vxg_dsv4::dsv4_set_graph_builder(saved);
        EXPECT_TRUE(m->active_slot->failed);
        // The working builder is back by now, yet the slot still refuses with -4: a failed
        // sequence stays failed until it is reset.
        log = capture_output(stderr, [&] { EXPECT_EQ(VXGgml_Dsv4Forward(h, ok.data(), 1, out.data()), -4); });
        EXPECT_NE(log.find("sequence execution previously failed"), std::string::npos);
        EXPECT_EQ(VXGgml_Dsv4ForwardSpec(h, ok.data(), 1, out.data()), 0);
        ASSERT_EQ(VXGgml_Dsv4ResetChecked(h), 1);
    }

    // Speculative verify: V4.1 needs a drafter and a block of at most block size + 1.
    const int B = c.dspark_block_size;
    EXPECT_EQ(VXGgml_Dsv4ForwardSpec(plain.handle(), ok.data(), 2, out.data()), 0);
    // A block that is too long for the V4.1 drafter is refused without a message, while the V4
    // micro-batch limit below is logged.
    std::string log = capture_output(stderr, [&] { EXPECT_EQ(VXGgml_Dsv4ForwardSpec(d.handle(), ok.data(), B + 2, out.data()), 0); });
    EXPECT_EQ(log, "");
    log = capture_output(stderr, [&] { EXPECT_EQ(VXGgml_Dsv4ForwardSpec(v4.handle(), ok.data(), 9, out.data()), 0); });
    EXPECT_NE(log.find("[dsv4] spec forward needs a single micro-batch (9 > 8)"), std::string::npos) << log;
    // Unlike the plain forward, the speculative one refuses a null output buffer.
    EXPECT_EQ(VXGgml_Dsv4ForwardSpec(d.handle(), ok.data(), B, nullptr), 0);
    EXPECT_EQ(VXGgml_Dsv4ForwardSpec(d.handle(), ok.data(), 0, out.data()), 0);
    EXPECT_EQ(VXGgml_Dsv4ForwardSpec(d.handle(), ok.data(), B + 1, out.data()), 1);
    // The refused calls above consumed nothing, so the position is exactly the one accepted block.
    EXPECT_EQ(VXGgml_Dsv4NPast(d.handle()), B + 1);
}

// The timing lines: a forward line from level 1, one line per micro-batch above 1
// (", reused" for a cached graph), and above 2 the nodes where the backend changes.
TEST_F(Dsv4Forward, PerfLinesFollowTheLevel) {
    Dsv4KitConfig c = dsv4_tiny_config(false);
    LOAD_MODEL(a, c, (Dsv4LoadSpec{64, 4}));
    const std::vector<int32_t> p = prompt(6, c.n_vocab);
    // Sets the variable, makes the process read it again and captures one forward of six tokens.
    // The reset at the end returns the slot to position 0, so each run prints the same positions
    // and can reuse the graphs of the run before.
    auto run = [&](const char* level) {
        ScopedEnv env{{"VX_DSV4_PERF", level}};
        vxg_dsv4::dsv4_reread_perf_level();
        std::string log = capture_output(stderr, [&] { EXPECT_EQ(VXGgml_Dsv4Forward(a.handle(), p.data(), 6, nullptr), 0); });
        EXPECT_EQ(VXGgml_Dsv4ResetChecked(a.handle()), 1);
        return log;
    };
    EXPECT_EQ(run("0"), "");
    std::string log = run("1");
    // A reverse search limited to position 0 is a starts-with test.
    EXPECT_EQ(log.rfind("[dsv4] forward 6 tokens in ", 0), 0u) << log;
    EXPECT_EQ(log.find("ubatch"), std::string::npos) << log;
    log = run("2");
    // Six tokens with a micro-batch size of 4 split into four at position 0 and two at position 4.
    EXPECT_NE(log.find("[dsv4] ubatch nt=4 p0=0: build "), std::string::npos) << log;
    EXPECT_NE(log.find("[dsv4] ubatch nt=2 p0=4: build "), std::string::npos) << log;
    EXPECT_NE(log.find(", reused)\n"), std::string::npos) << "the second run reuses its graphs: " << log;
    EXPECT_EQ(log.find("[dsv4]   node "), std::string::npos) << log;
    log = run("3");
    // The index is padded to five columns, hence the run of spaces. Node 0 is printed whatever its
    // backend, so this line can be relied on.
    const size_t node = log.find("[dsv4]   node     0 ");
    ASSERT_NE(node, std::string::npos) << log;
    EXPECT_NE(log.find(" op=", node), std::string::npos);
    EXPECT_NE(log.find(" -> ", node), std::string::npos);
    ScopedEnv env{{"VX_DSV4_PERF", nullptr}};
    // The level is stored per process and would stay at 3 from the last run, so it is read again
    // for the tests that follow.
    vxg_dsv4::dsv4_reread_perf_level();
}

}  // namespace
}  // namespace vxg_test
