/*
 * Runs token batches through the exported GLM forward call on one handle and compares the logits
 * of two such runs. Failures are reported as non-fatal gtest expectations, so a caller gets a
 * value back even after one.
 */
#include "testing/glm_forward_calls.h"

#include <gtest/gtest.h>

#include <cmath>

#include "graphops/glm.h"
#include "testing/dsv4_graph_harness.h"

namespace vxg_test {

std::vector<std::vector<float>> glm_forward_calls(void* handle, const std::vector<std::vector<int32_t>>& calls) {
    std::vector<std::vector<float>> out;
    for (const auto& toks : calls) {
        // The NaN fill keeps rows that a failed call left unwritten from looking like real logits.
        std::vector<float> logits(static_cast<size_t>(VXGgml_GlmVocabSize(handle)), NAN);
        EXPECT_EQ(VXGgml_GlmForward(handle, toks.data(), int(toks.size()), logits.data()), 1);
        out.push_back(logits);
    }
    return out;
}

std::vector<int32_t> glm_token_sequence(int n, int n_vocab) {
    std::vector<int32_t> t(static_cast<size_t>(n));
    // With n_vocab 64 the ids start 3, 10, 17 and wrap at i = 9, where 66 % 64 gives 2.
    for (int i = 0; i < n; ++i) t[size_t(i)] = int32_t((i * 7 + 3) % n_vocab);
    return t;
}

bool glm_logits_close(const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& want,
                      double tol) {
    EXPECT_EQ(got.size(), want.size());
    // want is indexed by got's positions below, so the sizes must agree first. Two empty lists
    // also return false, as nothing was compared.
    if (got.size() != want.size() || got.empty()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        const double e = relative_error(got[i], std::vector<double>(want[i].begin(), want[i].end()));
        EXPECT_LT(e, tol) << "call " << i;
        // The negated less-than also rejects a NaN error, which e >= tol would let through.
        if (!(e < tol)) return false;
    }
    return true;
}

}  // namespace vxg_test
