#pragma once
// Read-only memory maps of shard files for weights served from host memory in place.

#include "ggml-backend.h"
#include "glm/glm_index.h"
#include "glm/glm_model.h"

namespace vxg_glm {

// The CPU buffer over shard i's mapping (made on first use, kept by the model); null
// when the shard does not exist or cannot be mapped.
ggml_backend_buffer_t mmap_shard(glm_model& model, const shard_files& files, int shard);

}  // namespace vxg_glm
