#pragma once
// Test support: the VAE's spatial self-attention in double. q, k and v are C rows of N
// values each, one after another (row c = channel c at every position).

#include <cstdint>
#include <vector>

namespace vxg_test {

// Output row c, position i for every i in queries (all positions when empty): a plain
// soft-max over the N keys at scale 1/sqrt(C). Result [C][queries].
std::vector<double> reference_vae_attention(const std::vector<float>& qkv, int64_t c, int64_t n,
                                            const std::vector<int64_t>& queries = {});

}  // namespace vxg_test
