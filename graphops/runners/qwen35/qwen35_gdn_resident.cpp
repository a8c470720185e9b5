/*
 * Keeps a graph's metadata alive between calls while the tensors' memory may move. A call first
 * binds the source tensor to its current buffer, then refreshes the views, which copy the buffer
 * and address found there.
 */
#include "runners/qwen35/qwen35_gdn_resident.h"

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/memory/tensor_upload.h"

namespace vxg_q35gdn {

ggml_context* init_kept_context(vxg::GraphResources& g, size_t bytes) {
    g.memory.reset(new uint8_t[bytes]());
    g.context.reset(ggml_init(ggml_init_params{bytes, g.memory.get(), true}));
    return g.context.get();
}

bool bind_resident(ggml_tensor* t, const void* host, size_t bytes, int usage) {
    t->buffer = nullptr;
    t->data = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    void* base = nullptr;
    bool created = false;
    if (!vxg::try_get_cacheable_tensor_buffer(vxg::active_backend(), vxg::active_device(), t, host, bytes, buffer,
                                              base, created, usage) ||
        !buffer)
        return false;
    if (!vxg::place_tensor(buffer, t, base)) return false;
    // Only a newly created buffer is filled; an existing one keeps its contents, so later changes
    // to host are not uploaded here.
    return !created || vxg::upload_to_tensor(t, host, bytes);
}

void refresh_views(ggml_cgraph* graph, const ggml_tensor* source) {
    auto follow = [source](ggml_tensor* t) {
        if (t->view_src != source) return;
        t->buffer = source->buffer;
        t->data = source->data ? static_cast<char*>(source->data) + t->view_offs : nullptr;
    };
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* n = ggml_graph_node(graph, i);
        follow(n);
        // Leafs are not among the graph's nodes, so views that are leafs are reached only as
        // sources of a node.
        for (ggml_tensor* s : n->src)
            if (s) follow(s);
    }
}

}  // namespace vxg_q35gdn
