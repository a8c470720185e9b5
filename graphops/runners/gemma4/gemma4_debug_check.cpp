/*
 * Walks a graph's nodes in order and reports each tensor whose buffer pointer is null, first the
 * node itself and then its sources. The graph is only read, and the count is returned for the
 * caller to act on.
 */
#include "runners/gemma4/gemma4_debug_check.h"

#include <cstdio>
#include <cstdlib>

namespace vxg_gemma4 {

bool g4_debug_enabled() {
    static const bool on = [] {
        const char* v = std::getenv("VX_GEMMA4_FD_DEBUG");
        return v && v[0] == '1';
    }();
    return on;
}

int g4_debug_check_buffers(ggml_cgraph* graph, const char* phase) {
    if (!g4_debug_enabled() || !graph) return 0;
    int findings = 0;
    const int n = ggml_graph_n_nodes(graph);
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        if (!node->buffer) {
            std::fprintf(stderr, "[g4-fd %s] node %d '%s' op=%s HAS NULL BUFFER\n", phase, i, node->name,
                         ggml_op_name(node->op));
            ++findings;
        }
        // Null entries are skipped rather than ending the scan, so sources after a gap are still
        // seen. A node without a buffer that two later nodes read counts three times.
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const ggml_tensor* s = node->src[j];
            if (!s || s->buffer) continue;
            std::fprintf(stderr, "[g4-fd %s] node %d '%s' op=%s src%d '%s' op=%s HAS NULL BUFFER\n", phase, i,
                         node->name, ggml_op_name(node->op), j, s->name, ggml_op_name(s->op));
            ++findings;
        }
    }
    std::fprintf(stderr, "[g4-fd %s] nodes=%d null-buffer findings=%d\n", phase, n, findings);
    std::fflush(stderr);
    return findings;
}

}  // namespace vxg_gemma4
