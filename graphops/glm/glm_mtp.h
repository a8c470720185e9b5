#pragma once
// The NextN draft block on the active slot: one step for drafting, chunks for catching
// its cache up with accepted tokens.

#include <cstdint>

#include "glm/glm_model.h"

namespace vxg_glm {

// Runs n tokens at position (cache rows position.. of the NextN layer) with their n rows
// of the trunk's hidden state. logits (when want_logits and not null) receives the last
// token's n_vocab logits, hidden_out (not null) n x n_embd floats of the block's state.
// The slot's n_past is neither read nor moved. False with a line on stderr.
bool mtp_forward(glm_model& model, const int* tokens, int64_t n, const float* hidden, int64_t position,
                 bool want_logits, float* logits, float* hidden_out);

}  // namespace vxg_glm
