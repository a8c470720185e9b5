/*
 * Runs a ggml graph whose tensors are allocated once and reused by every compute. Weights are
 * first offered to the device at their host address, and those it can't take are queued until the
 * context's buffer exists, then copied in. So place comes before finish or adopt, and compute
 * after.
 */
#include "bench/support/bare_graph.h"

#include <cstdint>

#include "runtime/core/backend.h"

namespace vxg_bench {

InPlaceWeights::~InPlaceWeights() {
    for (ggml_backend_buffer_t b : wraps_) ggml_backend_buffer_free(b);
}

bool InPlaceWeights::bind(ggml_tensor* t, const void* host) {
    // The CPU device asserts on a pointer off its tensor alignment; such a weight is uploaded.
    if (!t || !host || t->data || t->view_src || reinterpret_cast<uintptr_t>(host) % 64 != 0) return false;
    ggml_backend_dev_t dev = ggml_backend_get_device(vxg::active_backend());
    const size_t bytes = ggml_nbytes(t);
    ggml_backend_dev_props props;
    ggml_backend_dev_get_props(dev, &props);
    if (!props.caps.buffer_from_host_ptr) return false;
    // The buffer wraps the caller's memory without owning it, so the host bytes must outlive this
    // object.
    ggml_backend_buffer_t b = ggml_backend_dev_buffer_from_host_ptr(dev, const_cast<void*>(host), bytes, bytes);
    if (!b) return false;
    if (ggml_backend_tensor_alloc(b, t, const_cast<void*>(host)) != GGML_STATUS_SUCCESS) {
        ggml_backend_buffer_free(b);
        return false;
    }
    wraps_.push_back(b);
    return true;
}

// The 64 MiB hold tensor and graph metadata; no_alloc leaves the tensor data to the backend.
BareGraph::BareGraph() : ctx_(ggml_init({size_t(64) << 20, nullptr, true})) {}

BareGraph::~BareGraph() {
    if (buf_) ggml_backend_buffer_free(buf_);
    ggml_free(ctx_);
}

void BareGraph::place(ggml_tensor* t, const void* host) {
    if (t && host && !weights_.bind(t, host)) uploads_.emplace_back(t, host);
}

void BareGraph::upload_placed() {
    for (auto [t, host] : uploads_) set(t, host);
    uploads_.clear();
}

void BareGraph::finish(std::initializer_list<ggml_tensor*> roots) {
    graph_ = ggml_new_graph_custom(ctx_, 4096, false);
    for (ggml_tensor* r : roots) ggml_build_forward_expand(graph_, r);
    // Tensors already bound to host memory have data and are skipped here.
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, vxg::active_backend());
    if (buf_) upload_placed();
}

void BareGraph::adopt(ggml_cgraph* graph) {
    graph_ = graph;
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, vxg::active_backend());
    if (!buf_) return;
    // The clear must precede the uploads, or it would wipe the weights just copied.
    ggml_backend_buffer_clear(buf_, 0);
    upload_placed();
}

bool BareGraph::compute() {
    // A failed allocation in finish or adopt shows up here as false.
    return graph_ && buf_ && ggml_backend_graph_compute(vxg::active_backend(), graph_) == GGML_STATUS_SUCCESS;
}

}  // namespace vxg_bench
