#pragma once
// The refusals of the dense Gemma 4 model decode, made before anything is bound: every
// array the chosen paths read, every matrix tuple, cache geometry, head counts and the
// per-layer-input token.

#include <string>

#include "runners/gemma4/gemma4_decode_args.h"

namespace vxg_gemma4 {

// The message of the first refusal; empty when the call may proceed.
// label: the entry's name in the message.
std::string gemma4_decode_refusal(const Gemma4DecodeArgs& a, const char* label = "Gemma4 model decode");

}  // namespace vxg_gemma4
