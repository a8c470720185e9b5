// NextN drafting: draft steps against the double reference, the trunk's tensors standing
// in for the block's absent ones, a catch-up then a draft against single steps, two ranks
// against one, and the lines of the refusals.
#include "glm/glm_mtp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_loaded.h"
#include "testing/glm_nextn_reference.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vxg_glm {
namespace {

using vxg_test::GlmKitSpec;
using vxg_test::GlmLoaded;

// One NextN block on the small DSA model. With own_tensors false the block comes without its
// embedding, head norm and head, which leaves the trunk's to stand in for them.
GlmKitSpec nextn_spec(bool own_tensors) {
    GlmKitSpec s = vxg_test::glm_dsa_graph_spec();
    s.n_nextn = 1;
    s.nextn_head = own_tensors;
    s.nextn_embed = own_tensors;
    s.nextn_head_norm = own_tensors;
    return s;
}

// Rows of n_embd values that look like normalised hidden states.
std::vector<float> hidden_rows(int n, int n_embd) {
    std::vector<float> h(size_t(n) * size_t(n_embd));
    // The value depends on the flat index alone, so every call with the same n_embd yields the
    // same leading rows: two models fed separately still see identical input, all of it within 1.3
    // of zero.
    for (size_t i = 0; i < h.size(); ++i) h[i] = float(std::sin(0.37 * double(i) + 0.1) * 1.3);
    return h;
}

// All ids lie below the vocabulary of 50. There are eight, which is also the most that steps() can
// be asked for; the catch-up test uses all of them.
const std::vector<int32_t> kTokens = {3, 17, 8, 41, 5, 22, 9, 30};

struct Draft {
    std::vector<float> logits, hidden;
};

// Each test gets its own fixture and so its own directory for model files. Two models loaded in
// one test need different names, since the name is the file name.
class GlmMtp : public ::testing::Test {
protected:
    void SetUp() override { vxg_test::glm_graph_test_env(); }

    // Every model is opened with a context of 512, the number the window refusals below count on.
    // The handle can be null afterwards, so the tests look at it before using the model.
    std::unique_ptr<GlmLoaded> load(const char* name, const GlmKitSpec& s, int tp = 0, int n_ubatch = 0) {
        auto m = std::make_unique<GlmLoaded>(s);
        m->open(dir_.file(std::string(name) + ".gguf"), tp, 512, n_ubatch, 1);
        return m;
    }

    // A draft step of every token at its index, each with its hidden row.
    static std::vector<Draft> steps(void* h, int n) {
        // Token i goes to position i, so the cache rows before it have been filled by the earlier
        // steps of the same call.
        const int V = VXGgml_GlmVocabSize(h), E = VXGgml_GlmHiddenSize(h);
        const std::vector<float> rows = hidden_rows(n, E);
        std::vector<Draft> out;
        for (int i = 0; i < n; ++i) {
            // Starting from NaN keeps a value the step never wrote from passing as a plausible
            // number.
            Draft d{std::vector<float>(size_t(V), NAN), std::vector<float>(size_t(E), NAN)};
            // An EXPECT rather than an ASSERT, because a fatal assertion cannot be used in a
            // function that returns a value.
            EXPECT_EQ(VXGgml_GlmMtpDraftStep(h, kTokens[size_t(i)], rows.data() + i * E, i, d.logits.data(),
                                             d.hidden.data()),
                      1);
            out.push_back(d);
        }
        return out;
    }

    vxg_test::TempDir dir_;
};

// The bytes of the active slot's NextN cache.
std::vector<uint8_t> nextn_cache(const glm_model& m) {
    // Reads rank 0 only, at the NextN block's own layer index. Raw bytes make the later comparison
    // exact, whatever type the cache has.
    const ggml_tensor* t = m.active_slot->kv[0][size_t(m.mtp_layer)];
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    return bytes;
}

// The second argument is the reference; it is widened to double only to fit relative_error.
double rel(const std::vector<float>& got, const std::vector<float>& want) {
    return vxg_test::relative_error(got, std::vector<double>(want.begin(), want.end()));
}

// Feeds the engine and the double reference the same tokens and hidden rows, once per mask type,
// and compares both the logits and the block's state after every step.
TEST_F(GlmMtp, DraftStepsMatchTheNextnReference) {
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "F16 mask" : "F32 mask");
        auto m = load(flash ? "ref_f16" : "ref_f32", nextn_spec(true));
        // Gives up this mask type only; the other one still runs.
        if (m->handle == nullptr) continue;
        ASSERT_EQ(VXGgml_GlmHasMtp(m->handle), 1);
        m->model().flash_attn = flash;
        // The mask type is changed after loading, so any graph built under the former setting must
        // go before the first step.
        m->model().graph_cache.clear();
        const int n = 6, E = VXGgml_GlmHiddenSize(m->handle);
        const auto got = steps(m->handle, n);
        const std::vector<float> rows = hidden_rows(n, E);
        vxg_test::GlmNextnRef ref(m->kit, {});
        for (int i = 0; i < n; ++i) {
            std::vector<double> h;
            // Row i is the slice from i * E up to (i + 1) * E, the same floats that steps() passed
            // for token i.
            const std::vector<double> logits =
                ref.step(kTokens[size_t(i)], std::vector<double>(rows.begin() + i * E, rows.begin() + (i + 1) * E), i, &h);
            // F16 caches and expert inputs, 2^-11 a term, against the double reference.
            EXPECT_LT(vxg_test::relative_error(got[size_t(i)].logits, logits), 2e-3) << "step " << i;
            EXPECT_LT(vxg_test::relative_error(got[size_t(i)].hidden, h), 2e-3) << "step " << i;
        }
        EXPECT_GT(ref.min_margin(), 2e-5);
        EXPECT_EQ(VXGgml_GlmNPast(m->handle), 0);  // drafting never moves the trunk
    }
}

TEST_F(GlmMtp, AbsentOptionalTensorsEqualCopiesOfTheTrunks) {
    auto bare = load("bare", nextn_spec(false));
    GlmKitSpec s = nextn_spec(false);
    auto copies = std::make_unique<GlmLoaded>(s);
    vxg_test::GgufKit& k = copies->kit.gguf();
    // The NextN block is numbered right after the trunk layers: with n_layer 4 its tensors would
    // start with "blk.4.nextn.".
    const std::string b = "blk." + std::to_string(s.n_layer) + ".nextn.";
    const struct {
        const char* trunk;
        const char* block;
    } pairs[] = {{"token_embd.weight", "embed_tokens.weight"},
                 {"output_norm.weight", "shared_head_norm.weight"},
                 {"output.weight", "shared_head_head.weight"}};
    for (const auto& p : pairs) {
        const vxg_test::GgufTensor& t = *k.find_tensor(p.trunk);
        // A tensor with a single row, such as a norm's weight, is added with one dimension; the
        // matrices keep both.
        if (t.ne[1] == 1) {
            k.add_tensor_values(b + p.block, t.type, {t.ne[0]}, t.values);
        } else {
            k.add_tensor_values(b + p.block, t.type, {t.ne[0], t.ne[1]}, t.values);
        }
    }
    // Confirms the copies in the kit before the file is opened, so a later difference cannot come
    // from the setup.
    for (const auto& p : pairs) ASSERT_EQ(k.find_tensor(b + p.block)->values, k.find_tensor(p.trunk)->values);
    copies->open(dir_.file("copies.gguf"), 0, 512, 0, 1);
    if (bare->handle == nullptr || copies->handle == nullptr) return;
    const glm_layer_rank& w = copies->model().layers[size_t(copies->model().mtp_layer)].ranks[0];
    ASSERT_NE(w.nextn_embed_tokens, nullptr);
    ASSERT_NE(w.nextn_shared_head_norm, nullptr);
    ASSERT_NE(w.nextn_shared_head_head, nullptr);
    const auto want = steps(copies->handle, 4);
    const auto got = steps(bare->handle, 4);
    // The same graphs over equal weights: a few ulps at most.
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_LT(rel(got[i].logits, want[i].logits), 1e-6) << i;
        EXPECT_LT(rel(got[i].hidden, want[i].hidden), 1e-6) << i;
    }
}

// Checks that the cache left by a chunked catch-up serves the next draft as well as one filled
// token by token.
TEST_F(GlmMtp, ACatchUpThenADraftEqualsSingleDraftSteps) {
    // A ubatch of 3 cuts the catch-up of 7 into chunks of 3, 3 and 1.
    auto chunked = load("chunked", nextn_spec(true), 0, 3);
    auto single = load("single", nextn_spec(true));
    if (chunked->handle == nullptr || single->handle == nullptr) return;
    const int n = 7, V = VXGgml_GlmVocabSize(single->handle), E = VXGgml_GlmHiddenSize(single->handle);
    // Eight steps at positions 0 to 7. Only the last is compared, as it reads what the seven
    // before it left in the cache.
    const auto want = steps(single->handle, n + 1);
    const std::vector<float> rows = hidden_rows(n + 1, E);
    // Fills positions 0 to 6, so the draft that follows must be at position 7 with hidden row 7.
    ASSERT_EQ(VXGgml_GlmMtpCatchUp(chunked->handle, kTokens.data(), n, rows.data(), 0), 1);
    std::vector<float> logits(size_t(V), NAN), hidden(size_t(E), NAN);
    ASSERT_EQ(VXGgml_GlmMtpDraftStep(chunked->handle, kTokens[size_t(n)], rows.data() + n * E, n, logits.data(),
                                     hidden.data()),
              1);
    // Chunks against single steps: an ulp of another F32 kernel can flip an F16 rounding of a
    // cache row, 2^-11 of one of 64 terms: ~6e-5 of a product.
    EXPECT_LT(rel(logits, want.back().logits), 1e-4);
    EXPECT_LT(rel(hidden, want.back().hidden), 1e-4);
    EXPECT_EQ(VXGgml_GlmNPast(chunked->handle), 0);
}

TEST_F(GlmMtp, TwoRanksWithTheBlocksOwnHeadEqualOne) {
    auto one = load("tp1", nextn_spec(true));
    if (one->handle == nullptr) return;
    const auto want = steps(one->handle, 5);
    // Set only after the one-rank model has loaded and run, so it affects the two-rank load alone.
    vxg_test::ScopedEnv env{{"VX_GLM_TP_OVERSUBSCRIBE", "1"}};
    auto two = load("tp2", nextn_spec(true), 2);
    if (two->handle == nullptr) return;
    // Without this a load that fell back to one rank would be compared with its own equal and
    // pass.
    ASSERT_EQ(two->model().n_rank, 2);
    ASSERT_EQ(VXGgml_GlmHasMtp(two->handle), 1);
    const auto got = steps(two->handle, 5);
    // The shards reorder sums; flipped F16 roundings of cache rows, 2^-11 of one term.
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_LT(rel(got[i].logits, want[i].logits), 5e-4) << i;
        EXPECT_LT(rel(got[i].hidden, want[i].hidden), 5e-4) << i;
    }
}

// Drives each refusal through the exports and checks three things: a return of 0, the exact text
// on stderr, and no change to the output buffer or the cache.
TEST_F(GlmMtp, RefusalsPrintTheirLinesAndWriteNothing) {
    auto m = load("refuse", nextn_spec(true));
    auto plain = load("plain", vxg_test::glm_dsa_graph_spec());
    if (m->handle == nullptr || plain->handle == nullptr) return;
    void* h = m->handle;
    // Taken before any call, so it can be compared once all the refusals have run.
    const std::vector<uint8_t> before = nextn_cache(m->model());
    const int E = VXGgml_GlmHiddenSize(h);
    const std::vector<float> rows = hidden_rows(4, E);
    // One entry for each of the 50 vocabulary ids, filled with a marker that every refused call
    // must leave alone.
    std::vector<float> logits(50, 7.0f);
    struct Row {
        const char* what;
        std::function<int()> call;
        const char* line;
    };
    // Two valid ids come before 50, the first id outside the vocabulary, so the refusal has to
    // name index 2.
    const int bad[] = {5, 9, 50};
    // Rows with an empty line are turned away by the exports' own argument checks, which print
    // nothing. The others reach the vocabulary check or mtp_forward, which do print.
    const Row table[] = {
        {"no NextN block", [&] { return VXGgml_GlmMtpDraftStep(plain->handle, 3, rows.data(), 0, logits.data(), nullptr); },
         "[glm] MTP draft step requested but no NextN block is loaded\n"},
        {"no NextN catch-up", [&] { return VXGgml_GlmMtpCatchUp(plain->handle, kTokens.data(), 2, rows.data(), 0); },
         "[glm] MTP draft step requested but no NextN block is loaded\n"},
        {"window past the context", [&] { return VXGgml_GlmMtpCatchUp(h, kTokens.data(), 3, rows.data(), 510); },
         "[glm] MTP window [510, 513) is outside the context (512)\n"},
        {"draft at n_ctx", [&] { return VXGgml_GlmMtpDraftStep(h, 3, rows.data(), 512, logits.data(), nullptr); },
         "[glm] MTP window [512, 513) is outside the context (512)\n"},
        {"draft token", [&] { return VXGgml_GlmMtpDraftStep(h, 50, rows.data(), 0, logits.data(), nullptr); },
         "[glm] token id 50 at index 0 is outside the vocabulary of 50\n"},
        {"catch-up token", [&] { return VXGgml_GlmMtpCatchUp(h, bad, 3, rows.data(), 0); },
         "[glm] token id 50 at index 2 is outside the vocabulary of 50\n"},
        {"negative token", [&] { return VXGgml_GlmMtpDraftStep(h, -1, rows.data(), 0, logits.data(), nullptr); },
         "[glm] token id -1 at index 0 is outside the vocabulary of 50\n"},
        {"null model", [&] { return VXGgml_GlmMtpDraftStep(nullptr, 3, rows.data(), 0, logits.data(), nullptr); }, ""},
        {"negative position", [&] { return VXGgml_GlmMtpDraftStep(h, 3, rows.data(), -1, logits.data(), nullptr); }, ""},
        {"null hidden", [&] { return VXGgml_GlmMtpDraftStep(h, 3, nullptr, 0, logits.data(), nullptr); }, ""},
        {"catch-up null tokens", [&] { return VXGgml_GlmMtpCatchUp(h, nullptr, 2, rows.data(), 0); }, ""},
        {"catch-up null hidden", [&] { return VXGgml_GlmMtpCatchUp(h, kTokens.data(), 2, nullptr, 0); }, ""},
        {"catch-up of none", [&] { return VXGgml_GlmMtpCatchUp(h, kTokens.data(), 0, rows.data(), 0); }, ""},
        {"catch-up at -1", [&] { return VXGgml_GlmMtpCatchUp(h, kTokens.data(), 2, rows.data(), -1); }, ""},
        {"catch-up null model", [&] { return VXGgml_GlmMtpCatchUp(nullptr, kTokens.data(), 2, rows.data(), 0); }, ""},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.what);
        // Starts at -1 so that a call that never ran cannot be taken for a refusal.
        int rc = -1;
        const std::string out = vxg_test::capture_output(stderr, [&] { rc = r.call(); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, r.line);
    }
    for (float v : logits) ASSERT_EQ(v, 7.0f);
    // Without an active slot nothing runs.
    glm_slot* active = m->model().active_slot;
    m->model().active_slot = nullptr;
    EXPECT_EQ(VXGgml_GlmMtpDraftStep(h, 3, rows.data(), 0, logits.data(), nullptr), 0);
    EXPECT_EQ(VXGgml_GlmMtpCatchUp(h, kTokens.data(), 2, rows.data(), 0), 0);
    // Must be restored before the next line, because nextn_cache reads through the active slot.
    m->model().active_slot = active;

    EXPECT_EQ(nextn_cache(m->model()), before);  // the refused calls wrote no row

    // Null outputs still run the step, which writes its row.
    EXPECT_EQ(VXGgml_GlmMtpDraftStep(h, kTokens[0], rows.data(), 0, nullptr, nullptr), 1);
    // The same comparison now has to see a difference, which shows that the equality above could
    // have caught a written row.
    EXPECT_NE(nextn_cache(m->model()), before);
}

}  // namespace
}  // namespace vxg_glm
