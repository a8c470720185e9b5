// The forward export on tiny glm-dsa checkpoints: logits against the double reference,
// the invariances between ubatch sizes, prefill and decode, rewinds and rank counts, the
// refusals that must leave the slot untouched, and the step's host inputs.
#include "glm/glm_forward.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "glm/glm_graph_cache.h"
#include "glm/glm_slot.h"
#include "glm/glm_vision_rows.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/glm_dsa_reference.h"
#include "testing/glm_forward_calls.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_kit.h"
#include "testing/glm_loaded.h"
#include "testing/glm_read_back.h"
#include "testing/rerun_self.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vxg_glm {
namespace {

using vxg_test::GlmKit;
using vxg_test::GlmKitSpec;

using Loaded = vxg_test::GlmLoaded;

// Each test loads its own models from checkpoint files in dir_, so a rewind, a forced n_past or a
// flipped flag in one test cannot show in another.
class GlmForward : public ::testing::Test {
protected:
    void SetUp() override { vxg_test::glm_graph_test_env(); }

    // Opens a tiny checkpoint under the given name and returns it with its handle, which callers
    // check for null before use. The name becomes the file name, so two models alive in one test
    // need different names.
    std::unique_ptr<Loaded> load(const char* name, int tp = 0, int n_ctx = 512, int n_ubatch = 0) {
        auto m = std::make_unique<Loaded>(vxg_test::glm_dsa_graph_spec());
        const std::string k = m->kit.key("");
        // These two values must match weights_norm and weights_scale in the reference's options of
        // the first test; change one side alone and the logits drift apart. They are set before
        // open so that the opened checkpoint carries them.
        m->kit.gguf().set_bool(k + "expert_weights_norm", true);
        m->kit.gguf().set_f32(k + "expert_weights_scale", 2.5f);
        m->open(dir_.file(std::string(name) + ".gguf"), tp, n_ctx, n_ubatch);
        return m;
    }

    vxg_test::TempDir dir_;
};

using vxg_test::glm_forward_calls;

// Takes b as the reference side and widens it to double, which is exact for floats, to fit
// relative_error. The order of arguments therefore matters: the value under test comes first.
double rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
    return vxg_test::relative_error(a, std::vector<double>(b.begin(), b.end()));
}

// Runs the same calls through the export and the double reference and compares every call's
// logits, once per mask type, so an error in the prompt and one in a later decode are told apart
// by call index.
TEST_F(GlmForward, LogitsMatchTheReferenceThroughAPromptAndDecodesPastTopK) {
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "F16 masks" : "F32 masks");
        auto m = load(flash ? "ref_f16" : "ref_f32");
        if (m->handle == nullptr) continue;
        m->model().flash_attn = flash;
        // step_inputs picks the mask type from flash_attn while a graph is being built, so a graph
        // cached under the other setting would keep a mask of the wrong type. The flag must change
        // first and the cache be emptied before the next forward.
        m->model().graph_cache.clear();
        vxg_test::GlmDsaRefOptions opt;
        opt.weights_norm = true;
        opt.weights_scale = 2.5;
        // A new reference for each mask type, because it is then fed the steps one after another,
        // in the order in which the model got them.
        vxg_test::GlmDsaRef ref(m->kit, opt);
        const auto& steps = vxg_test::glm_dsa_steps();
        const auto got = glm_forward_calls(m->handle, steps);
        for (size_t i = 0; i < got.size(); ++i) {
            // F16 caches and expert inputs (2^-11 a term) through the layers, against double.
            EXPECT_LT(vxg_test::relative_error(got[i], ref.forward(steps[i])), 2e-3) << "call " << i;
        }
        EXPECT_GT(ref.min_margin(), 2e-5);
        // n_past adds up over calls: the steps hold 9 tokens together.
        EXPECT_EQ(VXGgml_GlmNPast(m->handle), 9);
    }
}

// Two models, each with its own cache, end on the same token by different routes: one call of 9
// tokens, or 8 tokens and then 1. The logits after token index 8 must agree, which holds only if
// the cache rows written by the prefill serve the decode as well.
TEST_F(GlmForward, APrefillOfNPlusOneEqualsAPrefillOfNThenOneDecode) {
    auto a = load("prefill_all");
    auto b = load("prefill_split");
    if (a->handle == nullptr || b->handle == nullptr) return;
    const std::vector<int32_t> toks = vxg_test::glm_token_sequence(9, 50);  // past top_k: the last step is sparse
    const auto whole = glm_forward_calls(a->handle, {toks});
    // split[0] belongs to token index 7 and has no counterpart in whole, which is why only
    // split[1] is compared.
    const auto split = glm_forward_calls(b->handle, {{toks.begin(), toks.end() - 1}, {toks.back()}});
    // Other row counts: an ulp of another F32 kernel can flip an F16 rounding of a cache row
    // or an expert input, 2^-11 of one of 64 terms: ~6e-5 of a product.
    EXPECT_LT(rel_diff(split[1], whole[0]), 1e-4);
}

// Cutting a prompt into ubatches must not change its final logits, so one prompt goes through a
// model with small ubatches and through one that takes it whole.
TEST_F(GlmForward, UbatchSizesGiveTheSameLogits) {
    struct Row {
        int n_ubatch, n_tokens, n_ctx;
    };
    // 3 against the default 512 on a short prompt; 512 (three ubatches of 512, 512, 276)
    // against one ubatch of the whole prompt.
    const Row rows[] = {{3, 11, 512}, {512, 1300, 1536}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.n_ubatch);
        auto small = load("ub_small", 0, r.n_ctx, r.n_ubatch);
        // Passing 0 keeps the default of 512, which already holds all 11 tokens of the first row,
        // while the small model cuts them into 3, 3, 3 and 2. The second row needs 1300 to fit its
        // prompt into one ubatch.
        auto big = load("ub_big", 0, r.n_ctx, r.n_ubatch == 3 ? 0 : r.n_tokens);
        if (small->handle == nullptr || big->handle == nullptr) continue;
        const std::vector<int32_t> toks = vxg_test::glm_token_sequence(r.n_tokens, 50);
        const auto want = glm_forward_calls(big->handle, {toks});
        const auto got = glm_forward_calls(small->handle, {toks});
        EXPECT_LT(rel_diff(got[0], want[0]), 1e-4);  // other ubatch shapes: flipped F16 roundings, as above
        EXPECT_EQ(VXGgml_GlmNPast(small->handle), r.n_tokens);
        // One graph per ubatch shape: the last, shorter one among them.
        if (r.n_ubatch == 512) {
            bool last_shape = false;
            // 276 is what remains of 1300 after two ubatches of 512. All cached graphs are
            // searched, so the test does not depend on their order in the cache.
            for (const auto& g : small->model().graph_cache) last_shape |= g->n_tokens == 276;
            EXPECT_TRUE(last_shape);
        }
    }
}

// Checks that a rewind leaves no trace of the tokens it took back. The straight run ends at 8
// tokens; the rewind to 6 keeps the head, a detour of three other tokens follows, and after a
// second rewind the tail must give its first logits again.
TEST_F(GlmForward, ARewindThenReForwardEqualsTheStraightRun) {
    auto m = load("rewind");
    if (m->handle == nullptr) return;
    const std::vector<int32_t> head = vxg_test::glm_token_sequence(6, 50), tail = {11, 29};
    const auto straight = glm_forward_calls(m->handle, {head, tail});
    ASSERT_EQ(VXGgml_GlmRewind(m->handle, 6), 1);
    const auto again = glm_forward_calls(m->handle, {{40, 2, 7}});  // overwrites rows 6..8
    ASSERT_EQ(VXGgml_GlmRewind(m->handle, 6), 1);
    // The replay writes rows 6 and 7 only, so whatever the detour left in row 8 must stay out of
    // these logits.
    const auto replay = glm_forward_calls(m->handle, {tail});
    EXPECT_LT(rel_diff(replay[0], straight[1]), 1e-5);  // the same graph over the same rows
    EXPECT_GT(rel_diff(again[0], straight[1]), 1e-3);  // the detour did change the cache
}

// A refused call must leave the logits buffer, n_past and the cache as they were. The twin model
// never sees the bad calls, so comparing the next decode of both shows damage to the cache that
// n_past alone would not.
TEST_F(GlmForward, RefusalsChangeNothing) {
    auto m = load("refuse", 0, 4096);
    auto straight = load("refuse_ref", 0, 4096);
    if (m->handle == nullptr || straight->handle == nullptr) return;
    void* h = m->handle;
    const std::vector<int32_t> good = {3, 17, 8};
    glm_forward_calls(h, {good});
    // The fill value 7 shows up any write by a refused call; it is checked once, after all the
    // refusals.
    std::vector<float> logits(50, 7.0f);
    struct Row {
        std::vector<int32_t> tokens;
        const char* line;
    };
    // Ids run from 0 to 49, so 50 is the first one outside. In two rows the bad id follows good
    // ones, so the whole array has to be checked before anything runs, and the index in the
    // message is that of the caller's array. 2147483647 is the largest int32_t.
    const Row rows[] = {
        {{5, 50}, "[glm] token id 50 at index 1 is outside the vocabulary of 50\n"},
        {{-1}, "[glm] token id -1 at index 0 is outside the vocabulary of 50\n"},
        {{5, 6, 2147483647}, "[glm] token id 2147483647 at index 2 is outside the vocabulary of 50\n"},
    };
    for (const Row& r : rows) {
        const std::string out = vxg_test::capture_output(stderr, [&] {
            EXPECT_EQ(VXGgml_GlmForward(h, r.tokens.data(), int(r.tokens.size()), logits.data()), 0);
        });
        EXPECT_EQ(out, r.line);
    }
    // Null tokens, a zero count and a null handle are each refused by return value; what they
    // print is not checked.
    EXPECT_EQ(VXGgml_GlmForward(h, nullptr, 2, logits.data()), 0);
    EXPECT_EQ(VXGgml_GlmForward(h, good.data(), 0, logits.data()), 0);
    EXPECT_EQ(VXGgml_GlmForward(nullptr, good.data(), 3, logits.data()), 0);
    m->model().active_slot->unusable = true;  // a reset under way
    EXPECT_EQ(VXGgml_GlmForward(h, good.data(), 3, logits.data()), 0);
    // The flag has to be lowered again, or the decode below would be refused too.
    m->model().active_slot->unusable = false;
    for (float v : logits) ASSERT_EQ(v, 7.0f);
    // Only the first good call counts: three tokens.
    EXPECT_EQ(VXGgml_GlmNPast(h), 3);
    // The slot goes on as if nothing had been asked.
    const auto after = glm_forward_calls(h, {{41}});
    // The twin repeats the good prompt and the decode, so its second result is the partner of
    // after[0].
    const auto want = glm_forward_calls(straight->handle, {good, {41}});
    EXPECT_LT(rel_diff(after[0], want[1]), 1e-6);  // the same graphs over the same rows as the twin

    // Context overflow is refused before any graph work.
    m->model().active_slot->n_past = 4000;
    // n_past was set by hand, with no such rows computed, which is enough because the call must
    // stop at the length check. Token 1 is in the vocabulary, so the sum 4000 + 100 = 4100 is the
    // only ground for refusal.
    const std::vector<int32_t> many(100, 1);
    const std::string out =
        vxg_test::capture_output(stderr, [&] { EXPECT_EQ(VXGgml_GlmForward(h, many.data(), 100, nullptr), 0); });
    EXPECT_EQ(out, "[glm] context overflow: 4000 + 100 > 4096\n");
    EXPECT_EQ(VXGgml_GlmNPast(h), 4000);
}

// Queued rows belong to the next forward call alone. Left in the queue, they would replace
// embeddings of a later call that has nothing to do with them.
TEST_F(GlmForward, QueuedRowsAreGoneAfterEveryForward) {
    auto m = load("queue");
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    const std::vector<float> rows(size_t(g.hparams.n_embd), 0.5f);
    // This checkpoint is not glm5next, so the export refuses to queue rows; the loop below
    // therefore pushes them into embd_overrides directly.
    const std::string out =
        vxg_test::capture_output(stderr, [&] { EXPECT_EQ(VXGgml_GlmQueueVisionRows(m->handle, rows.data(), 1, 0), 0); });
    EXPECT_EQ(out, "[glm] vision embedding rows are only supported for glm5next\n");
    EXPECT_TRUE(g.embd_overrides.empty());
    // Rows at indices the call does not reach are dropped, after success and failure alike.
    const std::vector<int32_t> toks = {3, 4};
    // With a vocabulary of 50, last token 5 succeeds and 99 is refused. The rows start at index 7,
    // past the two tokens of either call, so neither call can use them up, yet both must empty the
    // queue.
    for (const int32_t last : {5, 99}) {
        g.embd_overrides.push_back({7, rows});
        const int32_t t[] = {toks[0], last};
        vxg_test::capture_output(stderr, [&] { VXGgml_GlmForward(m->handle, t, 2, nullptr); });
        EXPECT_TRUE(g.embd_overrides.empty()) << last;
    }
    // The accepted call added two tokens and the refused one none.
    EXPECT_EQ(VXGgml_GlmNPast(m->handle), 2);
}

// Splitting the work over two ranks may change the rounding of the sums but not the result beyond
// 5e-4. Both ways of running the ranks are held against the same one-rank logits.
TEST_F(GlmForward, TwoRanksGiveTheLogitsOfOneCombinedOrSegmented) {
    auto one = load("tp1");
    if (one->handle == nullptr) return;
    const auto& steps = vxg_test::glm_dsa_steps();
    const auto want = glm_forward_calls(one->handle, steps);
    // Set before the two-rank loads and kept until the test ends; the one-rank baseline above is
    // computed without it.
    vxg_test::ScopedEnv env{{"VX_GLM_TP_OVERSUBSCRIBE", "1"}};
    for (const bool segmented : {false, true}) {
        SCOPED_TRACE(segmented ? "segmented" : "combined");
        auto two = load("tp2", 2);
        if (two->handle == nullptr) continue;
        glm_model& m = two->model();
        // Without this check, a load that came up with a single rank would be compared with its
        // own kind and pass.
        ASSERT_EQ(m.n_rank, 2);
        m.tp_segmented = segmented;
        // tp_segmented is changed after loading, so graphs built earlier could still be of the
        // other kind.
        m.graph_cache.clear();
        EXPECT_TRUE(vxg_test::glm_logits_close(glm_forward_calls(two->handle, steps), want, 5e-4));
        ASSERT_FALSE(m.graph_cache.empty());
        // Matching logits do not tell which path ran; the cached graph's rank_local does.
        EXPECT_EQ(m.graph_cache.front()->rank_local, segmented);
    }
}

// Each "[glm-trace] " line of out.
std::vector<std::string> trace_lines(const std::string& out) {
    std::vector<std::string> lines;
    // Each search starts one character past the last hit, so no tag is found twice. A last line
    // without a newline is kept whole: find gives npos, and substr cuts the oversized length at
    // the end of the text.
    for (size_t at = out.find("[glm-trace] "); at != std::string::npos; at = out.find("[glm-trace] ", at + 1)) {
        lines.push_back(out.substr(at, out.find('\n', at) - at));
    }
    return lines;
}

// Runs only inside the re-run below, with VX_GLM_TRACE=1.
TEST(GlmForwardTraceRerun, EveryComputationPrintsTheTracedLayer) {
    // A normal run of the whole binary reaches this test too, without the trace variable, and must
    // pass over it.
    if (!vxg_test::is_rerun()) GTEST_SKIP() << "runs in its own process";
    // Changing the environment stays without effect on other tests because this one has the
    // process to itself.
    setenv("VX_CPU_MOE_THREADS", "2", 1);
    vxg_test::TempDir dir;
    for (const bool nan_weight : {false, true}) {
        SCOPED_TRACE(nan_weight ? "NaN weight" : "clean");
        GlmKit kit(vxg_test::glm_dsa_graph_spec());
        if (nan_weight) {
            // A weight of ones with NaN at index 3 replaces the norm weight of layer 1, the layer
            // being traced. The existing tensor is dropped first so that the name is not there
            // twice.
            const int64_t n_embd = kit.spec().n_embd;
            std::vector<double> w(size_t(n_embd), 1.0);
            w[3] = NAN;
            ASSERT_TRUE(kit.gguf().drop_tensor("blk.1.ffn_norm.weight"));
            kit.gguf().add_tensor_values("blk.1.ffn_norm.weight", GGML_TYPE_F32, {n_embd}, w);
        }
        const std::string path = dir.file(nan_weight ? "nan.gguf" : "clean.gguf");
        ASSERT_TRUE(kit.write(path));
        void* h = nullptr;
        vxg_test::capture_output(stderr, [&] {
            h = VXGgml_GlmLoadModel(path.c_str(), 0, 256, 0, 1, 0, vxg_test::glm_test_backend_name(), 0, 1, 0);
        });
        ASSERT_NE(h, nullptr);
        // A prompt of three tokens and then a single-token decode, so the trace must appear for
        // both graph shapes and on more than the first computation.
        for (const std::vector<int32_t>& toks : {std::vector<int32_t>{3, 17, 8}, std::vector<int32_t>{41}}) {
            std::vector<float> logits(50);
            int ok = 0;
            const std::string out = vxg_test::capture_output(
                stderr, [&] { ok = VXGgml_GlmForward(h, toks.data(), int(toks.size()), logits.data()); });
            EXPECT_EQ(ok, 1);
            const std::vector<std::string> lines = trace_lines(out);
            ASSERT_FALSE(lines.empty()) << out;
            for (const std::string& l : lines) {
                // Trace names end in the layer and the rank, so this rejects lines of another
                // layer as well as of another rank.
                EXPECT_NE(l.find("-1.r0 "), std::string::npos) << l;  // layer 1 alone
                const bool before_norm = l.find("attn_norm-1") != std::string::npos;
                // The marker is 9 characters long, leading spaces included. The size test comes
                // first because l.size() - 9 would wrap around on a shorter line.
                const bool flagged = l.size() > 9 && l.compare(l.size() - 9, 9, "  <-- NaN") == 0;
                // A NaN weight shows from its norm on, never before.
                if (!nan_weight || before_norm) EXPECT_FALSE(flagged) << l;
                // The tag must open the line, so the check binds to the traced ffn_norm itself and
                // not to a line that merely mentions it.
                if (nan_weight && l.find("[glm-trace] ffn_norm-1.r0 ") == 0) EXPECT_TRUE(flagged) << l;
            }
        }
        VXGgml_GlmFree(h);
    }
}

// Starts this binary again with tracing switched on for the child alone, and puts the child's
// output into the failure message.
TEST(GlmForwardTraceRerun, RunsWithTracingOnInItsOwnProcess) {
    if (vxg_test::is_rerun()) GTEST_SKIP() << "the parent side";
    std::string out;
    const int rc = vxg_test::rerun_self("GlmForwardTraceRerun.EveryComputationPrintsTheTracedLayer",
                                        {{"VX_GLM_TRACE", "1"}}, &out);
    EXPECT_EQ(rc, 0) << out;
    // An exit code of 0 is not enough: gtest also returns it when the filter matches nothing or
    // the test is skipped. Renaming the test above without changing the filter string is caught
    // here.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Works on a bare glm_model with just the two hyperparameters set, so no checkpoint is needed.
// Each refused call has one bad argument: handle, rows, count or start.
TEST(GlmVisionRows, QueueCopiesTheRowsOfGlm5nextAndRefusesBadArguments) {
    glm_model m;
    m.hparams.is_glm5next = true;
    m.hparams.n_embd = 3;
    const float rows[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(VXGgml_GlmQueueVisionRows(nullptr, rows, 1, 0), 0);
    EXPECT_EQ(VXGgml_GlmQueueVisionRows(&m, nullptr, 1, 0), 0);
    EXPECT_EQ(VXGgml_GlmQueueVisionRows(&m, rows, 0, 0), 0);
    EXPECT_EQ(VXGgml_GlmQueueVisionRows(&m, rows, 1, -1), 0);
    // None of the refusals may leave a partial entry behind.
    EXPECT_TRUE(m.embd_overrides.empty());
    // Two rows of width 3 take all 6 floats; the second call queues only the last 3, at a lower
    // start.
    ASSERT_EQ(VXGgml_GlmQueueVisionRows(&m, rows, 2, 5), 1);
    ASSERT_EQ(VXGgml_GlmQueueVisionRows(&m, rows + 3, 1, 0), 1);
    ASSERT_EQ(m.embd_overrides.size(), 2u);
    // Entries keep the order of the calls, start 5 ahead of start 0; they are not sorted.
    EXPECT_EQ(m.embd_overrides[0].start, 5);
    EXPECT_EQ(m.embd_overrides[0].rows, std::vector<float>(rows, rows + 6));
    EXPECT_EQ(m.embd_overrides[1].rows, std::vector<float>(rows + 3, rows + 6));
    // Clearing through a null handle has to be accepted as well.
    VXGgml_GlmClearVisionRows(nullptr);
    VXGgml_GlmClearVisionRows(&m);
    EXPECT_TRUE(m.embd_overrides.empty());
}

// An override is placed by the index in the whole call, but a ubatch needs indices relative to its
// own start, so an entry that crosses a boundary is divided between two ubatches.
TEST(GlmVisionRows, RowsSplitAtUbatchBoundariesInQueueOrder) {
    const int64_t n_embd = 2;
    // The first entry has four rows for tokens 510 to 513. The last one starts at 1300, just past
    // a call of 1300 tokens, and must turn up in no ubatch.
    std::vector<embd_override> q = {{510, {0, 0, 1, 1, 2, 2, 3, 3}}, {0, {9, 9}}, {1299, {5, 5}}, {1300, {6, 6}}};
    struct Row {
        int64_t e, g;
        std::vector<int64_t> idx;
        std::vector<float> rows;
    };
    // Ubatch start, length, then what is expected. Tokens 512 and 513 become 0 and 1 in the second
    // ubatch, and 1299 - 1024 = 275 in the third. In the first, index 0 follows 511 because its
    // entry was queued later.
    const Row rows[] = {
        {0, 512, {510, 511, 0}, {0, 0, 1, 1, 9, 9}},
        {512, 512, {0, 1}, {2, 2, 3, 3}},
        {1024, 276, {275}, {5, 5}},
    };
    // The outputs start with stale content and are reused from row to row, so they have to be
    // replaced, not appended to.
    std::vector<float> got_rows = {42};
    std::vector<int64_t> got_idx = {42};
    for (const Row& r : rows) {
        ubatch_overrides(q, n_embd, r.e, r.g, got_rows, got_idx);
        EXPECT_EQ(got_idx, r.idx) << r.e;
        EXPECT_EQ(got_rows, r.rows) << r.e;
    }
}

// Checks the host buffers without a model or graph, for both attention mask types.
TEST(GlmStepInputs, MasksOpenEachRowUpToItsTokenInBothTypes) {
    const int32_t toks[] = {4, 9};
    for (const bool f16 : {false, true}) {
        forward_staging s;
        // Two tokens after 3 cached ones, with 256 cache rows in view and one output: positions
        // and cache rows are both 3 and 4, and the single output is the last token, index 1.
        stage_step_inputs(s, toks, 2, 3, 256, 1, f16);
        EXPECT_EQ(s.tokens, (std::vector<int32_t>{4, 9}));
        EXPECT_EQ(s.pos, (std::vector<int32_t>{3, 4}));
        EXPECT_EQ(s.kv_rows, (std::vector<int64_t>{3, 4}));
        EXPECT_EQ(s.out_ids, (std::vector<int32_t>{1}));
        ASSERT_EQ(s.lid16.size(), 512u);
        ASSERT_EQ((f16 ? s.mask16.size() : s.mask32.size()), 512u);
        for (int i = 0; i < 2; ++i) {
            for (int k = 0; k < 256; ++k) {
                // Token i sits in row 3 + i and sees itself and everything before it: rows 0 to 3
                // for the first token, 0 to 4 for the second.
                const float want = k <= 3 + i ? 0.0f : -INFINITY;
                const size_t at = size_t(i * 256 + k);
                const float got = f16 ? ggml_fp16_to_fp32(s.mask16[at]) : s.mask32[at];
                ASSERT_EQ(got, want) << i << "," << k;
                // 0xFC00 is negative infinity in F16. The indexer mask is compared bit by bit and
                // is F16 in both passes.
                ASSERT_EQ(s.lid16[at], k <= 3 + i ? 0 : 0xFC00) << i << "," << k;
            }
        }
        // The same staging object is filled again with no past and two outputs, so every token is
        // listed and nothing of the earlier single index may remain.
        stage_step_inputs(s, toks, 2, 0, 256, 2, f16);
        EXPECT_EQ(s.out_ids, (std::vector<int32_t>{0, 1}));
    }
}

}  // namespace
}  // namespace vxg_glm
