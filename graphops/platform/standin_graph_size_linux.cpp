// How much work a graph holds, for the stand-in's choice of compute threads.
#include "platform/metal_standin_internal.h"

namespace vxg::platform::standin {

namespace {

double node_work(const ggml_tensor* node) {
    if (node->op == GGML_OP_NONE || ggml_is_empty(node)) return 0.0;
    const ggml_tensor* a = node->src[0];
    const ggml_tensor* b = node->src[1];
    if ((node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_MUL_MAT_ID) && a && b) {
        // One multiply-add per weight element and input row.
        return double(ggml_nelements(a)) * double(b->ne[1]) * double(b->ne[2]) * double(b->ne[3]);
    }
    double work = double(ggml_nelements(node));
    for (const ggml_tensor* s : node->src) {
        if (s) work += double(ggml_nelements(s));
    }
    if (node->op == GGML_OP_FLASH_ATTN_EXT && a && b) {
        // Every query row against every key row.
        work += double(ggml_nelements(a)) * double(b->ne[1]);
    }
    return work;
}

}  // namespace

bool graph_is_tiny(const ggml_cgraph* graph) {
    double work = 0.0;
    const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(graph));
    for (int i = 0; i < n; ++i) {
        work += node_work(ggml_graph_node(const_cast<ggml_cgraph*>(graph), i));
        if (work >= kTinyGraphWork) return false;
    }
    return true;
}

}  // namespace vxg::platform::standin
