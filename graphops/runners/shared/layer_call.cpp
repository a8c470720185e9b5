/*
 * Builds a one-layer graph over caller memory, runs it and brings the results back. Weights and
 * vectors are bound to host memory as they are created, so allocation comes after them and places
 * what is still without memory. The expected order is init, tensors, allocation, compute,
 * download, with the context and buffer held in one record throughout.
 */
#include "runners/shared/layer_call.h"

#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/core/entry.h"
#include "runtime/fused/fused_block_framework.h"
#include "runtime/graph/reuse_buffers.h"
#include "runtime/graph/reuse_gallocr.h"

namespace vxg {

bool layer_weight_fits(const LayerWeight& w, int64_t ne0, int64_t ne1) {
    const QuantizedWeightDesc d{w.data, w.type, w.ne0, w.ne1, w.bytes};
    // The shape must match exactly, so a larger weight is refused too.
    return weight_desc_set(d) && weight_desc_usable(d) && w.ne0 == ne0 && w.ne1 == ne1;
}

ggml_tensor* LayerCall::weight(const LayerWeight& w) {
    if (!w.data) return nullptr;
    ggml_tensor* t = ggml_new_tensor_2d(ctx(), ggml_type(w.type), w.ne0, w.ne1);
    bind_host_tensor(bc, t, w.data, size_t(w.bytes), true, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return t;
}

ggml_tensor* LayerCall::vector(const float* data, int64_t n, bool cacheable, int usage) {
    if (!data) return nullptr;
    ggml_tensor* t = ggml_new_tensor_1d(ctx(), GGML_TYPE_F32, n);
    bind_host_tensor(bc, t, data, size_t(n) * sizeof(float), cacheable, usage);
    return t;
}

ggml_tensor* LayerCall::input(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx(), type, ne0, ne1, ne2, ne3);
    // The flag makes ggml's graph allocator give inputs memory at the start of the graph, where
    // they do not overlap each other.
    ggml_set_input(t);
    return t;
}

bool LayerCall::allocate_reusing(ggml_cgraph* graph, bool gallocr) {
    // A failed reuse is not an error: the call falls back to a buffer of its own.
    if (gallocr ? alloc_graph_reuse_gallocr(graph) : alloc_ctx_tensors_reuse(ctx(), graph)) return true;
    return allocate_own();
}

bool LayerCall::allocate_own() {
    g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx(), active_backend()));
    return bool(g.buffer);
}

bool LayerCall::compute(ggml_cgraph* graph, const char* failure) {
    if (graph_compute_checked(active_backend(), graph) != GGML_STATUS_SUCCESS) return fail(failure);
    // Reached only after a successful run, so a failed one copies nothing back.
    write_back_call_caches(bc);
    return true;
}

void LayerCall::download(ggml_tensor* out, void* host) {
    finalize_compute_with_download(out, host, ggml_nbytes(out), &g);
}

}  // namespace vxg
