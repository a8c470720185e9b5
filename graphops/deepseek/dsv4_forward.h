#pragma once
// What the serving entry points share: the vocabulary check made before anything
// changes, the start of a request and the checkpoint taken after a multi-token forward.

#include <cstdint>

#include "deepseek/dsv4_model.h"

namespace vxg_dsv4 {

// Whether every one of the n ids lies in [0, n_vocab).
bool dsv4_tokens_in_vocab(const dsv4_model& m, const int32_t* tokens, int64_t n);

// Clears the active slot's speculative window, records where the request ends and tells
// the tensor-parallel executor that a forward begins.
void dsv4_begin_request(dsv4_model& m, int64_t end);

// After a forward of n tokens: with n > 1, checkpoints on and a healthy slot, saves the
// rings and records the position they hold.
void dsv4_checkpoint_after_forward(dsv4_model& m, int64_t n);

}  // namespace vxg_dsv4
