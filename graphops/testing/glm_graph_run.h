#pragma once
// Test support: one ubatch of a loaded GLM model through the graph cache without the
// forward entry: acquire the active slot's graph, fill its inputs as the forward does,
// compute it and read the logits.

#include <cstdint>
#include <vector>

#include "glm/glm_graph_cache.h"
#include "glm/glm_model.h"

namespace vxg_test {

struct GlmGraphRun {
    vxg_glm::graph_build_result* graph = nullptr;  // null: acquisition failed
    bool reused = false;
    bool computed = false;
    std::vector<float> logits;  // n_vocab per output row
};

// Fills every input of g (and its rank graphs) for tokens at n_past.
void glm_fill_inputs(const vxg_glm::glm_model& m, vxg_glm::graph_build_result& g, const std::vector<int32_t>& tokens,
                     int64_t n_past);

// tokens at the active slot's n_past, which then advances by their count.
GlmGraphRun glm_run_graph(vxg_glm::glm_model& m, const std::vector<int32_t>& tokens, bool want_logits = true);

}  // namespace vxg_test
