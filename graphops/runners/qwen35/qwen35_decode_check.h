#pragma once
// The refusals of the Qwen 3.5 single-token decode that need no backend state: every
// record's fields its layer kind reads, checked against the model geometry, so that
// ggml never sees a shape it asserts on and no view reaches past caller memory.

#include <string>

#include "runners/qwen35/qwen35_decode_args.h"

namespace vxg_q35 {

// The first refusal, or empty.
std::string q35_decode_shape_refusal(const Q35DecodeArgs& a, const char* label = "Qwen3.5 model decode");

// The token-input refusals, or empty.
std::string q35_decode_token_refusal(const Q35DecodeArgs& a);

}  // namespace vxg_q35
