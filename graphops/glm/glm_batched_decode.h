#pragma once
// Batched decode: several sequence slots advance by one token each in one graph
// computation. The graph is cached per list of (slot, cache-row bucket, sparse flag), so
// steady decoding inside one 256-row bucket reuses it.

#include <cstdint>
#include <vector>

#include "glm/glm_graph_cache.h"
#include "glm/glm_model.h"

namespace vxg_glm {

// Cache rows an entry at position attends over: position + 1 rounded up to 256, at most n_ctx.
int64_t bd_n_kv(int64_t position, int64_t n_ctx);

// Whether the top-k mask applies at position: position >= top_k + max(kpool - 1, 0).
bool bd_sparse(const glm_hparams& hp, int64_t position);

// The cached batched graph of these entries (same slots, buckets and flags in order),
// moved to the front with their positions; null when there is none.
graph_build_result* find_batched_graph(glm_model& model, const std::vector<bd_token>& entries);

// A new batched graph, allocated and cached. When it does not fit, reclaimable slots
// outside protected_ids are freed one by one and it is tried again; null with a line.
graph_build_result* build_batched_graph(glm_model& model, const std::vector<bd_token>& entries,
                                        const int* protected_ids, int n);

// Writes the tokens, positions and every entry's inputs on every device place; false
// with a line when an input's size disagrees.
bool set_batched_inputs(glm_model& model, graph_build_result& g, const int* tokens);

}  // namespace vxg_glm
