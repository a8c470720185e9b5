#pragma once
// The refusals of the dense Gemma 4 model decode, made before anything is bound: every
// array the chosen paths read, every matrix tuple, cache geometry, head counts and the
// per-layer-input token.

#include <cstdint>
#include <string>

#include "runners/gemma4/gemma4_decode_args.h"
#include "runners/gemma4/gemma4_window_plan.h"

namespace vxg_gemma4 {

inline constexpr const char* kG4DecodeLabel = "Gemma4 model decode";

// The message of the first refusal; empty when the call may proceed.
// label: the entry's name in the message. A KV source later than its layer keeps the
// decode's own sentence on the decode; every other entry refuses it in its own form.
// last_position: the largest position the call may reach; the one-token decode rounds its
// window in 32 bits, entries that do not round pass how far their positions may go.
std::string gemma4_decode_refusal(const Gemma4DecodeArgs& a, const char* label = kG4DecodeLabel,
                                  int64_t last_position = kLargestPosition);

}  // namespace vxg_gemma4
