#pragma once
// The graph that encode keeps for its last batch geometry. Loading only owns and frees it.

#include "glm/embedding/encoder.h"

namespace vxg_embeddings {

struct encoder::graph {};

}  // namespace vxg_embeddings
