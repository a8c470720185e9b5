#pragma once
// The queue of embedding rows that replace token embeddings in the next forward call,
// and how a call hands each of its ubatches the rows that fall inside it.

#include <cstdint>
#include <vector>

#include "glm/glm_forward_staging.h"

namespace vxg_glm {

// The rows of queue whose token index lies in [e, e + g), in queue order: their n_embd
// floats appended to rows and their index - e to idx (both cleared first).
void ubatch_overrides(const std::vector<embd_override>& queue, int64_t n_embd, int64_t e, int64_t g,
                      std::vector<float>& rows, std::vector<int64_t>& idx);

}  // namespace vxg_glm
