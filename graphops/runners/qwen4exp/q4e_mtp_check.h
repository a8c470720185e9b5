#pragma once
// The drafter's records are checked once at creation, completely: its graph is rebuilt
// later without checks, and a shape that disagrees with a byte count would let ggml read
// past caller memory.

#include <cstdint>

#include "graphops/qwen4exp.h"

namespace vxg::q4e {

// Throws std::runtime_error with the drafter's message for the first fault found.
void q4e_mtp_check(const VXGgmlQwen4ExpMtpConfig* config, const VXGgmlQwen4ExpAttnArgs* attn,
                   const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpHeadArgs* head);

// A caller matrix [ne0 -> ne1] (ne2 experts) of a type the drafter multiplies with, whose
// byte count is exactly its rows.
void q4e_mtp_check_matrix(int type, uint64_t bytes, int64_t ne0, int64_t ne1, int64_t ne2 = 1);

}  // namespace vxg::q4e
