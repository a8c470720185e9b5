#include "runtime/graph/graph_support.h"

#include "runtime/core/backend.h"

namespace vxg {

bool graph_nodes_supported(ggml_cgraph* graph) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
        if (!backend_supports_op(ggml_graph_node(graph, i))) return false;
    return true;
}

}  // namespace vxg
