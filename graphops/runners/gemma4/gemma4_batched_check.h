#pragma once
// The refusals of the dense batched Gemma 4 decode, made before anything is bound: the
// call's own conditions first, then each sequence through the single-token decode's
// checks of arrays, matrix tuples, head counts, caches and tokens.

#include <string>

#include "runners/gemma4/gemma4_batched_args.h"

namespace vxg_gemma4 {

constexpr const char* kG4BatchedLabel = "Gemma4 batched decode";

// The first refusal's message; empty when the call may proceed. ple_arrays: whether the
// caller gave the three per-layer-input weight arrays.
std::string g4_batched_refusal(const G4BatchedArgs& a, bool ple_arrays);

// Sequence s of the call as a single-token decode's arguments (its caches in caches).
Gemma4DecodeArgs g4_sequence_args(const G4BatchedArgs& a, int s, std::vector<void*>& k, std::vector<void*>& v,
                                  std::vector<int>& rows);

}  // namespace vxg_gemma4
