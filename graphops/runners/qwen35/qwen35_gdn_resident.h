#pragma once
// Kept graphs whose tensors live in the rank's device copies of caller buffers: the copy
// can be dropped and made again between calls, so every call places the tensor anew and
// re-points the graph's views of it.

#include <cstddef>

#include "ggml.h"
#include "runtime/graph/held_graph_resources.h"

namespace vxg_q35gdn {

// A zero-filled block of bytes owned by g and a no-alloc context over it; null on failure.
ggml_context* init_kept_context(vxg::GraphResources& g, size_t bytes);

// Places t at the rank's device copy (or wrap) of host, filling a new copy from host.
// False when the runtime cannot hold it.
bool bind_resident(ggml_tensor* t, const void* host, size_t bytes, int usage);

// Every view of source among the graph's nodes and leafs follows source's placement.
void refresh_views(ggml_cgraph* graph, const ggml_tensor* source);

}  // namespace vxg_q35gdn
