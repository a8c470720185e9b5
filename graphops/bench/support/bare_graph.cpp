#include "bench/support/bare_graph.h"

#include "runtime/core/backend.h"

namespace vxg_bench {

BareGraph::BareGraph() : ctx_(ggml_init({size_t(64) << 20, nullptr, true})) {}

BareGraph::~BareGraph() {
    if (buf_) ggml_backend_buffer_free(buf_);
    ggml_free(ctx_);
}

void BareGraph::finish(std::initializer_list<ggml_tensor*> roots) {
    graph_ = ggml_new_graph_custom(ctx_, 4096, false);
    for (ggml_tensor* r : roots) ggml_build_forward_expand(graph_, r);
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, vxg::active_backend());
}

void BareGraph::adopt(ggml_cgraph* graph) {
    graph_ = graph;
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, vxg::active_backend());
    if (buf_) ggml_backend_buffer_clear(buf_, 0);
}

bool BareGraph::compute() {
    return graph_ && buf_ && ggml_backend_graph_compute(vxg::active_backend(), graph_) == GGML_STATUS_SUCCESS;
}

}  // namespace vxg_bench
