#pragma once
// The rotation the sparse-attention indexer applies to its keys and queries.

#include <vector>

namespace vxg_glm {

// out = the n x n Sylvester Hadamard matrix scaled by 1/sqrt(n), row-major; orthonormal
// and symmetric when n is a power of two.
void gen_hadamard(std::vector<float>& out, int n);

}  // namespace vxg_glm
