#pragma once
// The bare side of a benchmark: a ggml graph over tensors of its own context, built and
// allocated once on the active backend, whose runs only move inputs and outputs.

#include <initializer_list>

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg_bench {

class BareGraph {
public:
    BareGraph();
    ~BareGraph();
    BareGraph(const BareGraph&) = delete;
    BareGraph& operator=(const BareGraph&) = delete;

    ggml_context* ctx() const { return ctx_; }
    // Expands the graph from the roots and allocates every tensor of the context.
    void finish(std::initializer_list<ggml_tensor*> roots);
    // For a graph built over ctx() elsewhere: allocates every tensor of the context, all
    // zero, so its caches start empty.
    void adopt(ggml_cgraph* graph);
    bool compute();

    static void set(ggml_tensor* t, const void* host) { ggml_backend_tensor_set(t, host, 0, ggml_nbytes(t)); }
    static void get(ggml_tensor* t, void* host) { ggml_backend_tensor_get(t, host, 0, ggml_nbytes(t)); }
    // A tensor the graph does not have, or a weight the model does not: nothing to upload.
    static void set_present(ggml_tensor* t, const void* host) {
        if (t && host) set(t, host);
    }

private:
    ggml_context* ctx_;
    ggml_cgraph* graph_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
};

}  // namespace vxg_bench
