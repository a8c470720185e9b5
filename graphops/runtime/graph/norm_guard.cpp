/*
 * Scans a graph's norm nodes and rejects it at the first unusable epsilon.
 */
#include "runtime/graph/norm_guard.h"

#include <cstring>

#include "ggml-impl.h"

namespace vxg {

bool graph_norm_epsilons_valid(const ggml_cgraph* graph) {
    if (!graph) return true;
    for (int i = 0; i < graph->n_nodes; ++i) {
        const ggml_tensor* n = graph->nodes[i];
        if (n->op != GGML_OP_NORM && n->op != GGML_OP_RMS_NORM && n->op != GGML_OP_L2_NORM) continue;
        float eps;
        std::memcpy(&eps, n->op_params, sizeof(eps));
        // Negated because comparisons with NaN are false: testing eps < 0 would let NaN through.
        if (!(eps >= 0.0f)) return false;
    }
    return true;
}

}  // namespace vxg
