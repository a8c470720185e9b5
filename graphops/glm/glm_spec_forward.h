#pragma once
// Verification of proposed tokens on the active slot: every token's logits and, when
// asked, the hidden rows that feed the NextN draft block.

#include <cstdint>

#include "glm/glm_model.h"

namespace vxg_glm {

// The ubatch size of a verification on the active slot: the model's, or at most 8 on
// glm5next right after a KDA snapshot of that slot at its position (so that a rejected
// tail can be undone by a restore and a forward of the accepted tokens).
int64_t verify_ubatch(const glm_model& model);

}  // namespace vxg_glm
