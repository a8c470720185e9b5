#pragma once
// Weight tuples are checked against the geometry before any graph is built: a tuple
// whose bytes are not exactly its rows would let a view reach past caller memory.

#include <cstdint>

#include "graphops/qwen4exp.h"

namespace vxg::q4e {

// Set, of a type ggml multiplies with floats, ne0 a whole number of its blocks, and bytes
// exactly the row size of ne0 elements times rows (times experts).
bool q4e_weight_ok(const void* data, int type, uint64_t bytes, int64_t ne0, int64_t rows, int64_t experts = 1);

// Every matrix and vector of one record against the geometry. sliced: the expert and
// shared matrices may hold a rank's rows only; the builder checks them.
bool q4e_ffn_weights_ok(const VXGgmlQwen4ExpFfnArgs& a, int64_t H, int64_t n, int64_t M, int64_t E, int64_t F,
                        int64_t S, bool sliced);
bool q4e_gdn_weights_ok(const VXGgmlQwen4ExpGdnArgs& a, int64_t H, int64_t n, int64_t M, int64_t Dv, int64_t Hk,
                        int64_t Dk, int64_t Hv);
bool q4e_attn_weights_ok(const VXGgmlQwen4ExpAttnArgs& a, int64_t H, int64_t n, int64_t M, int64_t D, int64_t Hq,
                         int64_t Hkv, int64_t R);
bool q4e_head_weights_ok(const VXGgmlQwen4ExpHeadArgs& a, int64_t H, int64_t n, int64_t M);
bool q4e_ple_weights_ok(const VXGgmlQwen4ExpPleArgs& a, int64_t H, int64_t n);

// Whether the GDN channels (2 x Hk x Dk + Hv x Dv), the convolution weight [C, channels],
// the convolution state [C - 1, channels] and the delta state [Dv, Dv, Hv] count their
// bytes in 64 bits.
bool q4e_gdn_sizes_fit(int64_t C, int64_t Dk, int64_t Dv, int64_t Hk, int64_t Hv);

}  // namespace vxg::q4e
