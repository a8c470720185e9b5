// Speculative verification: a run of tokens gives the rows of as many sequential forwards
// (glm-dsa, and glm5next in ubatches of 8 after a snapshot), the hidden rows of the
// double reference, and only the last row without all_logits; refusals change nothing.
#include "glm/glm_spec_forward.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "glm/glm_graph_cache.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/glm_dsa_reference.h"
#include "testing/glm_forward_calls.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_loaded.h"
#include "testing/temp_dir.h"

namespace vxg_glm {
namespace {

using vxg_test::GlmLoaded;

const std::vector<int32_t> kPrompt = {3, 17, 8};
const std::vector<int32_t> kProposal = {41, 5, 22, 9, 30};  // the run crosses top_k: sparse

class GlmSpecForward : public ::testing::Test {
protected:
    void SetUp() override { vxg_test::glm_graph_test_env(); }

    std::unique_ptr<GlmLoaded> load(const char* name, bool g5n = false) {
        auto m = std::make_unique<GlmLoaded>(g5n ? vxg_test::glm5next_graph_spec() : vxg_test::glm_dsa_graph_spec());
        m->open(dir_.file(std::string(name) + ".gguf"));
        return m;
    }

    vxg_test::TempDir dir_;
};

double rel(const float* got, const std::vector<float>& want) {
    return vxg_test::relative_error(std::vector<float>(got, got + want.size()),
                                    std::vector<double>(want.begin(), want.end()));
}

// One single-token forward per token: the logits of each.
std::vector<std::vector<float>> sequential(void* h, const std::vector<int32_t>& toks) {
    std::vector<std::vector<int32_t>> calls;
    for (int32_t t : toks) calls.push_back({t});
    return vxg_test::glm_forward_calls(h, calls);
}

bool cached_ubatch(const glm_model& m, int64_t n_tokens) {
    for (const auto& g : m.graph_cache) {
        if (g->n_tokens == n_tokens && g->mtp == 0) return true;
    }
    return false;
}

TEST_F(GlmSpecForward, EveryRowEqualsASequentialForwardAndHiddenRowsTheReference) {
    auto verify = load("verify");
    auto seq = load("seq");
    if (verify->handle == nullptr || seq->handle == nullptr) return;
    const int V = VXGgml_GlmVocabSize(verify->handle), E = VXGgml_GlmHiddenSize(verify->handle);
    const int k = int(kProposal.size());
    vxg_test::glm_forward_calls(verify->handle, {kPrompt});
    vxg_test::glm_forward_calls(seq->handle, {kPrompt});
    const auto want = sequential(seq->handle, kProposal);

    std::vector<float> logits(size_t(k * V), NAN), hidden(size_t(k * E), NAN);
    ASSERT_EQ(VXGgml_GlmSpecForward(verify->handle, kProposal.data(), k, hidden.data(), logits.data(), 1), 1);
    EXPECT_EQ(VXGgml_GlmNPast(verify->handle), int(kPrompt.size() + kProposal.size()));
    // One ubatch against single tokens: an ulp of another F32 kernel can flip an F16 rounding
    // of a cache row or an expert input, 2^-11 of one of 64 terms: ~6e-5 of a product.
    for (int i = 0; i < k; ++i) EXPECT_LT(rel(logits.data() + i * V, want[size_t(i)]), 1e-4) << "row " << i;

    vxg_test::GlmDsaRef ref(verify->kit, {});
    ref.forward(kPrompt);
    ref.forward(kProposal);
    ASSERT_EQ(ref.hidden_rows().size(), size_t(k));
    for (int i = 0; i < k; ++i) {
        const std::vector<float> row(hidden.begin() + i * E, hidden.begin() + (i + 1) * E);
        EXPECT_LT(vxg_test::relative_error(row, ref.hidden_rows()[size_t(i)]), 2e-3) << "hidden row " << i;
    }
    EXPECT_GT(ref.min_margin(), 2e-5);
}

TEST_F(GlmSpecForward, WithoutAllLogitsOnlyTheLastRowIsWritten) {
    auto m = load("last_row");
    auto seq = load("last_row_seq");
    if (m->handle == nullptr || seq->handle == nullptr) return;
    const int V = VXGgml_GlmVocabSize(m->handle), k = int(kProposal.size());
    const auto want = sequential(seq->handle, kProposal);
    // A ubatch of 2 makes three ubatches: only the last may carry logits.
    m->model().n_ubatch = 2;
    std::vector<float> logits(size_t(k * V), 7.0f);
    ASSERT_EQ(VXGgml_GlmSpecForward(m->handle, kProposal.data(), k, nullptr, logits.data(), 0), 1);
    EXPECT_LT(rel(logits.data(), want.back()), 1e-4);  // other ubatch shapes, as above
    for (size_t i = size_t(V); i < logits.size(); ++i) ASSERT_EQ(logits[i], 7.0f) << i;
    // No outputs at all still advances the slot.
    ASSERT_EQ(VXGgml_GlmSpecForward(m->handle, kPrompt.data(), 3, nullptr, nullptr, 1), 1);
    EXPECT_EQ(VXGgml_GlmNPast(m->handle), k + 3);
}

TEST_F(GlmSpecForward, RefusalsLeaveTheSlotAsItWas) {
    auto m = load("refuse");
    if (m->handle == nullptr) return;
    void* h = m->handle;
    vxg_test::glm_forward_calls(h, {kPrompt});
    std::vector<float> logits(size_t(5 * 50), 7.0f);
    struct Row {
        std::vector<int32_t> tokens;
        const char* line;
    };
    const Row rows[] = {
        {{5, 50}, "[glm] token id 50 at index 1 is outside the vocabulary of 50\n"},
        {{-3, 4}, "[glm] token id -3 at index 0 is outside the vocabulary of 50\n"},
    };
    for (const Row& r : rows) {
        const std::string out = vxg_test::capture_output(stderr, [&] {
            EXPECT_EQ(VXGgml_GlmSpecForward(h, r.tokens.data(), int(r.tokens.size()), nullptr, logits.data(), 1), 0);
        });
        EXPECT_EQ(out, r.line);
    }
    const std::string quiet = vxg_test::capture_output(stderr, [&] {
        EXPECT_EQ(VXGgml_GlmSpecForward(h, nullptr, 2, nullptr, logits.data(), 1), 0);
        EXPECT_EQ(VXGgml_GlmSpecForward(h, kPrompt.data(), 0, nullptr, logits.data(), 1), 0);
        EXPECT_EQ(VXGgml_GlmSpecForward(nullptr, kPrompt.data(), 3, nullptr, logits.data(), 1), 0);
        m->model().active_slot->unusable = true;
        EXPECT_EQ(VXGgml_GlmSpecForward(h, kPrompt.data(), 3, nullptr, logits.data(), 1), 0);
        m->model().active_slot->unusable = false;
    });
    EXPECT_EQ(quiet, "");
    for (float v : logits) ASSERT_EQ(v, 7.0f);
    EXPECT_EQ(VXGgml_GlmNPast(h), 3);
}

TEST_F(GlmSpecForward, Glm5nextAfterASnapshotVerifiesInUbatchesOfEight) {
    auto verify = load("g5n_verify", true);
    auto seq = load("g5n_seq", true);
    if (verify->handle == nullptr || seq->handle == nullptr) return;
    glm_model& m = verify->model();
    const int V = VXGgml_GlmVocabSize(verify->handle);
    const std::vector<int32_t> prompt = {3, 17, 8, 41, 5};
    const std::vector<int32_t> run = vxg_test::glm_token_sequence(20, V);
    vxg_test::glm_forward_calls(verify->handle, {prompt});
    vxg_test::glm_forward_calls(seq->handle, {prompt});
    const auto want = sequential(seq->handle, run);

    // Only a snapshot of the active slot at its position narrows the ubatch.
    EXPECT_EQ(verify_ubatch(m), 512);
    ASSERT_EQ(VXGgml_GlmKdaStateCapture(verify->handle), 1);
    EXPECT_EQ(verify_ubatch(m), 8);
    m.snapshot.slot = m.active_slot->id + 1;
    EXPECT_EQ(verify_ubatch(m), 512);
    m.snapshot.slot = m.active_slot->id;
    m.graph_cache.clear();
    std::vector<float> logits(size_t(20 * V), NAN);
    ASSERT_EQ(VXGgml_GlmSpecForward(verify->handle, run.data(), 20, nullptr, logits.data(), 1), 1);
    EXPECT_TRUE(cached_ubatch(m, 8));
    EXPECT_TRUE(cached_ubatch(m, 4));
    EXPECT_FALSE(cached_ubatch(m, 20));
    EXPECT_EQ(VXGgml_GlmNPast(verify->handle), 25);
    for (int i = 0; i < 20; ++i) EXPECT_LT(rel(logits.data() + i * V, want[size_t(i)]), 1e-4) << "row " << i;  // as above
    EXPECT_EQ(verify_ubatch(m), 512);  // the snapshot is behind the slot now

    // Restoring and verifying again gives the same rows: the same graphs from the same state.
    ASSERT_EQ(VXGgml_GlmKdaStateRestore(verify->handle), int(prompt.size()));
    std::vector<float> again(logits.size(), NAN);
    ASSERT_EQ(VXGgml_GlmSpecForward(verify->handle, run.data(), 20, nullptr, again.data(), 1), 1);
    EXPECT_EQ(again, logits);
}

}  // namespace
}  // namespace vxg_glm
