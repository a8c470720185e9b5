// The batched-decode export on tiny glm-dsa and glm5next checkpoints: every row against a
// single-slot decode of its slot at the same position (slots on both sides of the sparse
// threshold), permuted entries, the refusals that must leave every slot as it was, the
// 256-row buckets of the graph cache and the debug log.
#include "glm/glm_batched_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "glm/glm_bd_log.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/glm_forward_calls.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_loaded.h"
#include "testing/rerun_self.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vxg_glm {
namespace {

using Loaded = vxg_test::GlmLoaded;
using Rows = std::vector<std::vector<float>>;

// Vocabulary size of the test checkpoints. It strides the logit buffers and is the size the
// token-id refusals print, so valid ids run from 0 to 49.
constexpr int kVocab = 50;

// Models are locals of each test body while the directory belongs to the fixture, so a model is
// gone before the directory holding its file is.
class GlmBatchedDecode : public ::testing::Test {
protected:
    void SetUp() override { vxg_test::glm_graph_test_env(); }

    // indexer: which glm-dsa layers have their own indexer (empty: the file's default).
    std::unique_ptr<Loaded> load(bool g5n, const std::string& name, int tp = 0, int n_ctx = 512,
                                 const std::vector<int32_t>& indexer = {}) {
        // The indexer list has to be in the kit's metadata before open, which is what turns the
        // kit into a loaded model.
        auto m = std::make_unique<Loaded>(g5n ? vxg_test::glm5next_graph_spec() : vxg_test::glm_dsa_graph_spec());
        if (!indexer.empty()) m->kit.gguf().set_arr_i32(m->kit.key("attention.indexer.types"), indexer);
        m->open(dir_.file(name + ".gguf"), tp, n_ctx);
        return m;
    }

    vxg_test::TempDir dir_;
};

// New slots holding prompts of the given lengths (each its own tokens); the active slot
// stays where it was.
std::vector<int> prefill(void* h, const std::vector<int>& lengths) {
    glm_model& m = *static_cast<glm_model*>(h);
    const int active = m.active_slot->id;
    std::vector<int> ids;
    for (size_t k = 0; k < lengths.size(); ++k) {
        int id = -1;
        vxg_test::capture_output(stderr, [&] { id = VXGgml_GlmSlotAlloc(h); });
        EXPECT_GE(id, 0);
        // The forward below takes no slot id and works on the active slot, so the new slot is made
        // active first.
        EXPECT_EQ(VXGgml_GlmSetActiveSlot(h, id), 1);
        // Slot k drops the first 3k tokens of a longer sequence, which keeps the asked length but
        // gives each slot its own starting point: k = 2 with length 4 generates 10 tokens, erases
        // 6 and leaves 4.
        std::vector<int32_t> toks = vxg_test::glm_token_sequence(lengths[k] + int(k) * 3, kVocab);
        toks.erase(toks.begin(), toks.begin() + int(k) * 3);
        // A length of zero allocates the slot but runs no forward.
        if (!toks.empty()) vxg_test::glm_forward_calls(h, {toks});
        ids.push_back(id);
    }
    // Restored so that callers can check that a batched step leaves the active slot alone.
    VXGgml_GlmSetActiveSlot(h, active);
    return ids;
}

// n_past of each slot in the order of ids, which is the position the export requires for that
// entry. An id without a slot throws from at.
std::vector<int> positions_of(void* h, const std::vector<int>& ids) {
    std::vector<int> p;
    for (int id : ids) p.push_back(int(static_cast<glm_model*>(h)->slots.at(id)->n_past));
    return p;
}

// One batched step; empty rows when it was refused.
Rows batched(void* h, const std::vector<int>& ids, const std::vector<int32_t>& toks) {
    const std::vector<int> pos = positions_of(h, ids);
    // NAN marks every float the call has not written, so a skipped row cannot pass for logits.
    std::vector<float> out(ids.size() * kVocab, NAN);
    if (VXGgml_GlmForwardBatchedDecode(h, int(ids.size()), ids.data(), toks.data(), pos.data(), out.data()) != 1) return {};
    Rows rows;
    // Rows come back in entry order, kVocab floats each: entry 2 is floats 100 to 149.
    for (size_t i = 0; i < ids.size(); ++i) rows.emplace_back(out.begin() + i * kVocab, out.begin() + (i + 1) * kVocab);
    return rows;
}

// The same step as one-token forwards of each slot in turn.
Rows singles(void* h, const std::vector<int>& ids, const std::vector<int32_t>& toks) {
    glm_model& m = *static_cast<glm_model*>(h);
    const int active = m.active_slot->id;
    Rows rows;
    for (size_t i = 0; i < ids.size(); ++i) {
        // A single-slot forward follows the active slot, so each token needs a switch first. The
        // slot advances by one just as in the batched step.
        VXGgml_GlmSetActiveSlot(h, ids[i]);
        rows.push_back(vxg_test::glm_forward_calls(h, {{toks[i]}})[0]);
    }
    VXGgml_GlmSetActiveSlot(h, active);
    return rows;
}

// Relative error of a against the reference b, which is widened to double for the helper.
double rel(const std::vector<float>& a, const std::vector<float>& b) {
    return vxg_test::relative_error(a, std::vector<double>(b.begin(), b.end()));
}

// One model variant for the row-by-row comparison. The flags are written onto the loaded model,
// and lengths gives one prefilled slot per entry.
struct Arch {
    const char* name;
    bool g5n;
    bool flash;
    bool fused;  // the fused indexer operator
    std::vector<int> lengths;  // on both sides of top_k + kpool - 1
    std::vector<int32_t> indexer = {};
};

// A slot prefilled with n tokens decodes at position n in the first step and n + 1 in the second,
// so a length just below the sparse threshold also crosses it between the steps.
const Arch kArchs[] = {
    {"glm-dsa F32 masks", false, false, false, {2, 3, 4, 9}},
    {"glm-dsa F16 masks, fused indexer", false, true, true, {3, 4, 7}},
    // The last layer keeps each sequence's selection of the layer before.
    {"glm-dsa without an indexer in the last layer", false, false, false, {3, 4, 8}, {1, 1, 0}},
    {"glm5next F32 masks", true, false, false, {2, 10, 11, 15}},
    {"glm5next F16 masks, fused indexer", true, true, true, {10, 11}},
};

// Two equal models are needed because both ways of decoding advance their slots: one takes the
// batched step and the other the same tokens one by one, from the same prefilled state.
TEST_F(GlmBatchedDecode, EveryRowEqualsASingleSlotDecodeOfItsSlot) {
    for (const Arch& a : kArchs) {
        SCOPED_TRACE(a.name);
        auto bm = load(a.g5n, "bd", 0, 512, a.indexer);
        auto sm = load(a.g5n, "single", 0, 512, a.indexer);
        // Confirms that the edited metadata took effect; with an indexer in the last layer this
        // variant would not exercise the kept selection.
        if (!a.indexer.empty() && bm->handle != nullptr) ASSERT_FALSE(bm->model().layers[2].has_indexer);
        if (bm->handle == nullptr || sm->handle == nullptr) continue;
        // Set before the first forward, so the prefill and the decode steps of both models build
        // their graphs with the same operators.
        for (Loaded* l : {bm.get(), sm.get()}) {
            l->model().flash_attn = a.flash;
            l->model().fused_indexer = a.fused;
        }
        const std::vector<int> ids = prefill(bm->handle, a.lengths);
        const std::vector<int> twin = prefill(sm->handle, a.lengths);
        const int active = bm->model().active_slot->id;
        // Two steps: the second reads the rows (and KDA state) the first wrote per slot.
        for (const std::vector<int32_t>& toks : {std::vector<int32_t>{41, 7, 19, 2}, std::vector<int32_t>{5, 33, 12, 48}}) {
            // The token lists hold four entries; a variant with fewer slots takes the leading
            // ones.
            const std::vector<int32_t> step(toks.begin(), toks.begin() + int(ids.size()));
            const std::vector<int> before = positions_of(bm->handle, ids);
            const Rows got = batched(bm->handle, ids, step);
            const Rows want = singles(sm->handle, twin, step);
            ASSERT_EQ(got.size(), ids.size());
            // Another row count, so maybe other F32 kernels; an ulp there can flip an F16 rounding
            // of a cache row or an expert input: 2^-11 of one of 64 terms, ~6e-5 of a product.
            for (size_t i = 0; i < got.size(); ++i) EXPECT_LT(rel(got[i], want[i]), 1e-4) << "row " << i;
            // An accepted step advances each slot in the batch by exactly one.
            for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(positions_of(bm->handle, ids)[i], before[i] + 1);
        }
        EXPECT_EQ(bm->model().active_slot->id, active);
        EXPECT_EQ(bm->model().active_slot->n_past, 0);
        // Only the sparse entries carry indexer inputs.
        const graph_build_result& g = *bm->model().graph_cache.front();
        // The front of the cache is the graph used last. The single forwards ran on the other
        // model, so here it is still the batched one.
        ASSERT_EQ(g.bd_tokens.size(), ids.size());
        for (const bd_token& e : g.bd_tokens) {
            bool lid = false, pool = false;
            // An input has a tensor only on the places that use it, so the flags collect over all
            // places. The pooled inputs count only when all four exist on the same place.
            for (int d = 0; d < kMaxPlaces; ++d) {
                lid |= e.lid_mask[d] != nullptr;
                pool |= e.pool_cells[d] != nullptr && e.pool_bias[d] != nullptr && e.trail_cells[d] != nullptr &&
                        e.trail_vals[d] != nullptr;
            }
            EXPECT_EQ(lid, e.sparse && !a.g5n) << e.position;
            EXPECT_EQ(pool, e.sparse && a.g5n) << e.position;
        }
    }
}

// Entry order must carry no meaning beyond the order of the output rows. Each order gets its own
// model, since a step moves the slots it decodes.
TEST_F(GlmBatchedDecode, PermutingTheEntriesPermutesTheRows) {
    for (const bool g5n : {false, true}) {
        SCOPED_TRACE(g5n ? "glm5next" : "glm-dsa");
        auto a = load(g5n, "order_a");
        auto b = load(g5n, "order_b");
        if (a->handle == nullptr || b->handle == nullptr) continue;
        const std::vector<int> lengths = g5n ? std::vector<int>{3, 12, 10} : std::vector<int>{6, 1, 3};
        const std::vector<int> ia = prefill(a->handle, lengths), ib = prefill(b->handle, lengths);
        const std::vector<int32_t> toks = {9, 27, 44};
        const Rows straight = batched(a->handle, ia, toks);
        // The entries are given in the order 2, 0, 1 with their tokens moved alongside, so row 0
        // here must match row 2 of the straight call, row 1 row 0, and row 2 row 1.
        const Rows turned = batched(b->handle, {ib[2], ib[0], ib[1]}, {toks[2], toks[0], toks[1]});
        ASSERT_EQ(straight.size(), 3u);
        ASSERT_EQ(turned.size(), 3u);
        // The same shapes with the rows moved: no reduction changes length or order, a few ulps.
        EXPECT_LT(rel(turned[0], straight[2]), 1e-6);
        EXPECT_LT(rel(turned[1], straight[0]), 1e-6);
        EXPECT_LT(rel(turned[2], straight[1]), 1e-6);
    }
}

TEST_F(GlmBatchedDecode, RefusalsLeaveEverySlotAsItWas) {
    auto m = load(false, "refuse");
    if (m->handle == nullptr) return;
    void* h = m->handle;
    const std::vector<int> ids = prefill(h, {3, 5, 2});
    glm_model& g = m->model();
    const std::vector<int> pos = positions_of(h, ids);
    // Arrays for a call of 17 entries. The logits have room for all 17 rows and are filled with 7,
    // so a write by any refused call shows up at the end.
    const std::vector<int32_t> toks(17, 4);
    std::vector<int> many_ids(17, ids[0]), many_pos(17, pos[0]);
    std::vector<float> logits(17 * kVocab, 7.0f);
    // One refused call. The line is the exact stderr text expected, empty when the refusal is
    // silent.
    struct Row {
        const char* name;
        std::vector<int> slots, positions;
        std::vector<int32_t> tokens;
        const char* line;
    };
    // Only the token-id refusals print a line. Id 50 is the first one past the end, because the
    // vocabulary covers 0 to 49.
    const Row rows[] = {
        {"n 1", {ids[0]}, {pos[0]}, {4}, ""},
        {"n 17", many_ids, many_pos, toks, ""},
        {"a repeated slot", {ids[0], ids[1], ids[0]}, {pos[0], pos[1], pos[0]}, {4, 4, 4}, ""},
        {"a position other than n_past", {ids[0], ids[1]}, {pos[0], pos[1] + 1}, {4, 4}, ""},
        {"a slot that does not exist", {ids[0], 99}, {pos[0], 0}, {4, 4}, ""},
        {"a token id past the vocabulary", {ids[0], ids[1]}, {pos[0], pos[1]}, {4, 50},
         "[glm] token id 50 at index 1 is outside the vocabulary of 50\n"},
        {"a negative token id", {ids[0], ids[1]}, {pos[0], pos[1]}, {-1, 4},
         "[glm] token id -1 at index 0 is outside the vocabulary of 50\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const int n = int(r.slots.size());
        const std::string out = vxg_test::capture_output(stderr, [&] {
            EXPECT_EQ(VXGgml_GlmForwardBatchedDecode(h, n, r.slots.data(), r.tokens.data(), r.positions.data(),
                                                     logits.data()),
                      0);
        });
        // Compared whole rather than searched, so an extra line fails as well.
        EXPECT_EQ(out, r.line);
    }
    // A pair that would be accepted as it stands; the calls below null one argument at a time,
    // leaving that pointer as the only reason to refuse.
    const int two[] = {ids[0], ids[1]}, tok2[] = {4, 5}, pos2[] = {pos[0], pos[1]};
    float* out = logits.data();
    EXPECT_EQ(VXGgml_GlmForwardBatchedDecode(nullptr, 2, two, tok2, pos2, out), 0);
    EXPECT_EQ(VXGgml_GlmForwardBatchedDecode(h, 2, nullptr, tok2, pos2, out), 0);
    EXPECT_EQ(VXGgml_GlmForwardBatchedDecode(h, 2, two, nullptr, pos2, out), 0);
    EXPECT_EQ(VXGgml_GlmForwardBatchedDecode(h, 2, two, tok2, nullptr, out), 0);
    EXPECT_EQ(VXGgml_GlmForwardBatchedDecode(h, 2, two, tok2, pos2, nullptr), 0);
    g.slots.at(ids[1])->unusable = true;  // a reset under way
    EXPECT_EQ(VXGgml_GlmForwardBatchedDecode(h, 2, two, tok2, pos2, out), 0);
    // Put back at once, so that the next refusal has its own cause and the slot can decode again
    // below.
    g.slots.at(ids[1])->unusable = false;
    // A slot at the end of its context has no row left for the token.
    g.slots.at(ids[1])->n_past = g.n_ctx;
    // The passed position equals the altered n_past, so the call is refused for lack of room and
    // not for a position mismatch.
    const int at_end[] = {pos[0], g.n_ctx};
    EXPECT_EQ(VXGgml_GlmForwardBatchedDecode(h, 2, two, tok2, at_end, out), 0);
    g.slots.at(ids[1])->n_past = pos[1];

    EXPECT_EQ(positions_of(h, ids), pos);
    for (float v : logits) ASSERT_EQ(v, 7.0f);
    // Graphs from the prefill may be cached, but only a batched graph carries bd_tokens.
    for (const auto& r : g.graph_cache) EXPECT_TRUE(r->bd_tokens.empty());  // no batched graph was built
    // The slots go on as if nothing had been asked.
    auto twin = load(false, "refuse_twin");
    // Unchanged counters do not prove unchanged cache rows. A twin that never saw the refused
    // calls gets the same prompts, and the next step must agree with it.
    const std::vector<int> tw = prefill(twin->handle, {3, 5, 2});
    const Rows got = batched(h, ids, {8, 9, 10});
    const Rows want = singles(twin->handle, tw, {8, 9, 10});
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_LT(rel(got[i], want[i]), 1e-4);  // batch against single, as above
}

// Batched decode works on one rank only. The environment setting has to be in place before the
// load, and the scope removes it again.
TEST_F(GlmBatchedDecode, TwoRanksAreRefused) {
    vxg_test::ScopedEnv env{{"VX_GLM_TP_OVERSUBSCRIBE", "1"}};
    auto m = load(false, "tp2", 2);
    if (m->handle == nullptr) return;
    // Without this check a model that fell back to one rank would make the test say nothing about
    // ranks.
    ASSERT_EQ(m->model().n_rank, 2);
    const std::vector<int> ids = prefill(m->handle, {2, 3});
    std::vector<float> logits(2 * kVocab, 7.0f);
    // The positions match the prefilled lengths 2 and 3, so the rank count is what is left to
    // refuse.
    const int toks[] = {1, 2}, pos[] = {2, 3};
    EXPECT_EQ(VXGgml_GlmForwardBatchedDecode(m->handle, 2, ids.data(), toks, pos, logits.data()), 0);
    EXPECT_EQ(positions_of(m->handle, ids), (std::vector<int>{2, 3}));
    for (float v : logits) ASSERT_EQ(v, 7.0f);
}

TEST(GlmBatchedDecodeEntries, CacheRowsAndTheSparseFlag) {
    struct Row {
        int64_t position, n_ctx, n_kv;
    };
    // Position 255 needs 256 rows and stays in the first bucket; 256 needs 257 and moves to 512.
    // Position 300 would round to 512 but the context caps it at 320.
    for (const Row& r : {Row{0, 4096, 256}, Row{255, 4096, 256}, Row{256, 4096, 512}, Row{100, 4096, 256},
                         Row{300, 320, 320}}) {
        EXPECT_EQ(bd_n_kv(r.position, r.n_ctx), r.n_kv) << r.position;
    }
    // With pooling of 4 the threshold is 2048 + 3 = 2051. With pooling of 0 the extra term is
    // clamped from -1 to 0, which leaves 2048.
    glm_hparams hp;
    hp.indexer_top_k = 2048;
    hp.indexer_kpool = 4;
    EXPECT_FALSE(bd_sparse(hp, 2050));
    EXPECT_TRUE(bd_sparse(hp, 2051));
    hp.indexer_kpool = 0;
    EXPECT_FALSE(bd_sparse(hp, 2047));
    EXPECT_TRUE(bd_sparse(hp, 2048));
}

TEST(GlmBatchedDecodeLog, TheSettingIsOnForNonZeroIntegers) {
    struct Row {
        const char* value;
        bool on;
    };
    // Text without a leading number parses as 0 and counts as off, while a negative number is
    // non-zero and counts as on.
    for (const Row& r : {Row{nullptr, false}, Row{"0", false}, Row{"", false}, Row{"abc", false}, Row{"1", true},
                         Row{"7", true}, Row{"-2", true}}) {
        EXPECT_EQ(bd_debug_value(r.value), r.on) << (r.value != nullptr ? r.value : "unset");
    }
}

// Run only as a re-run with VX_GLM_BD_DEBUG=1: steps inside one bucket, and across one.
TEST_F(GlmBatchedDecode, BucketSteps) {
    // The log setting is read once per process, so this body needs a process started with it
    // already set.
    if (!vxg_test::is_rerun()) GTEST_SKIP() << "runs inside BucketsReuseTheGraphAndTheLogSaysSo";
    auto m = load(false, "buckets");
    if (m->handle == nullptr) return;
    // Slot 2 starts on the last position of the 256-row bucket, so its second step crosses into
    // the next one.
    const std::vector<int> ids = prefill(m->handle, {100, 255});
    // The markers go to stderr like the log itself, which keeps them in order with its lines; the
    // parent test cuts the output at them.
    std::fprintf(stderr, "step 100\n");
    batched(m->handle, ids, {1, 2});  // 100 and 255
    std::fprintf(stderr, "step 101\n");
    batched(m->handle, ids, {3, 4});  // 101 and 256: the second entry moves to 512 rows
    std::fprintf(stderr, "step 102\n");
    batched(m->handle, ids, {5, 6});  // 102 and 257
    std::fprintf(stderr, "refused\n");
    // Position 103 is right for the first slot, but the second stands at 258, so the call is
    // refused after its entry line has been logged.
    const int toks[] = {1, 2}, pos[] = {103, 0};
    float out[2 * kVocab];
    VXGgml_GlmForwardBatchedDecode(m->handle, 2, ids.data(), toks, pos, out);
    EXPECT_EQ(positions_of(m->handle, ids), (std::vector<int>{103, 258}));
}

// Starts the previous test in a process of its own and reads the graph cache's behaviour from the
// log lines between the markers.
TEST_F(GlmBatchedDecode, BucketsReuseTheGraphAndTheLogSaysSo) {
    if (vxg_test::is_rerun()) GTEST_SKIP();
    std::string out;
    ASSERT_EQ(vxg_test::rerun_self("GlmBatchedDecode.BucketSteps", {{"VX_GLM_BD_DEBUG", "1"}}, &out), 0) << out;
    // Text from one marker up to the next, or to the end of the output when the next one is
    // missing.
    auto section = [&](const char* from, const char* to) {
        const size_t a = out.find(from), b = out.find(to);
        EXPECT_NE(a, std::string::npos) << from;
        return a == std::string::npos ? std::string() : out.substr(a, b == std::string::npos ? std::string::npos : b - a);
    };
    const std::string first = section("step 100\n", "step 101\n");
    const std::string second = section("step 101\n", "step 102\n");
    const std::string third = section("step 102\n", "refused\n");
    // The end mark is the padded status line gtest prints after the test. Its start line has a
    // single blank after the bracket and does not match.
    const std::string refused = section("refused\n", "[  ");
    const std::string head = "[glm-bd] enter n=2 (slot 1 tok 1 pos 100) (slot 2 tok 2 pos 255)\n[glm-bd] checks passed\n";
    EXPECT_EQ(first.find("step 100\n" + head), 0u) << first;
    EXPECT_NE(first.find("[glm-bd] built, "), std::string::npos) << first;
    EXPECT_NE(first.find(" nodes\n[glm-bd] graph built\n[glm-bd] inputs set\n[glm-bd] computed\n[glm-bd] done\n"),
              std::string::npos)
        << first;
    // The second entry went from 256 to 512 rows, which changes the cache key and forces a new
    // graph.
    EXPECT_NE(second.find("[glm-bd] graph built\n"), std::string::npos) << second;
    // Positions 102 and 257 keep the buckets 256 and 512 of the step before, so the key matches.
    EXPECT_NE(third.find("[glm-bd] graph reused\n"), std::string::npos) << third;
    EXPECT_EQ(third.find("built"), std::string::npos) << third;
    // Nothing follows the entry line: a refused step never reaches the line for passed checks.
    EXPECT_EQ(refused, "refused\n[glm-bd] enter n=2 (slot 1 tok 1 pos 103) (slot 2 tok 2 pos 0)\n") << refused;
}

}  // namespace
}  // namespace vxg_glm
