#pragma once
// The VAE's blocked spatial self-attention: the rules that size it.

#include <cstdint>

namespace vxg {

// Queries per block: 256 up to 16384 positions, beyond that as many as keep one block's
// scores at 4194304 values (at least 1), never more than N.
int64_t vae_attention_block(int64_t n);

// Pointers set, C and N at least 1, and 3 x C x N below 2^31.
bool vae_attention_shape_ok(const float* qkv, const float* out, int32_t c, int32_t n);

}  // namespace vxg
