#pragma once
// Test support: calls of the GLM forward export and the logits each returns.

#include <cstdint>
#include <vector>

namespace vxg_test {

// The last token's logits of each call on handle; a failed call is a test failure.
std::vector<std::vector<float>> glm_forward_calls(void* handle, const std::vector<std::vector<int32_t>>& calls);

// n token ids below n_vocab in a fixed, non-repeating-looking order.
std::vector<int32_t> glm_token_sequence(int n, int n_vocab);

// Whether every call's logits of got lie within tol (relative) of want's; the first
// that does not is a test failure naming it.
bool glm_logits_close(const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& want,
                      double tol);

}  // namespace vxg_test
