#pragma once
// The bare side of a benchmark: a ggml graph over tensors of its own context, built and
// allocated once on the active backend, whose runs only move inputs and outputs.

#include <initializer_list>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg_bench {

// Weights a bare graph reads where the model keeps them, as the library reads aligned
// weights: a decode then streams one copy of the model per token, not the library's and
// its own in turn, which doubles what the caches and page tables see.
class InPlaceWeights {
public:
    InPlaceWeights() = default;
    InPlaceWeights(const InPlaceWeights&) = delete;
    InPlaceWeights& operator=(const InPlaceWeights&) = delete;
    ~InPlaceWeights();

    // Binds t, not yet allocated, over ggml_nbytes(t) bytes at host on the active backend's
    // device. False when the device can't read there; the caller uploads after allocating.
    bool bind(ggml_tensor* t, const void* host);

private:
    std::vector<ggml_backend_buffer_t> wraps_;
};

class BareGraph {
public:
    BareGraph();
    ~BareGraph();
    BareGraph(const BareGraph&) = delete;
    BareGraph& operator=(const BareGraph&) = delete;

    ggml_context* ctx() const { return ctx_; }
    // Before finish or adopt: a weight read where the model keeps it, or, where the device
    // can't, uploaded once they have allocated. A tensor or host the model lacks is skipped.
    void place(ggml_tensor* t, const void* host);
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
    void upload_placed();

    ggml_context* ctx_;
    ggml_cgraph* graph_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    InPlaceWeights weights_;
    std::vector<std::pair<ggml_tensor*, const void*>> uploads_;
};

}  // namespace vxg_bench
