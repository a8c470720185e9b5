#pragma once
// The graph that encode keeps for its last batch geometry.

#include <cstdint>
#include <vector>

#include "ggml-alloc.h"
#include "glm/embedding/encoder.h"

namespace vxg_embeddings {

struct encoder::graph {
    ggml_context* ctx = nullptr;  // tensor descriptions only
    ggml_gallocr_t allocator = nullptr;
    ggml_cgraph* cgraph = nullptr;
    ggml_backend_t cpu_backend = nullptr;  // set on the CPU backend, which owns the plan
    ggml_backend_graph_plan_t cpu_plan = nullptr;

    ggml_tensor* token_ids = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* batch_mask = nullptr;       // F16 [a, a padded to 32, 1, b], or null
    ggml_tensor* selection = nullptr;        // pooling 2 and 3
    ggml_tensor* pooling_weights = nullptr;  // pooling 1
    ggml_tensor* output = nullptr;           // F32 [n_embd, c]

    int32_t row_length = 0;  // a
    int32_t row_count = 0;   // b
    int32_t outputs = 0;     // c
    bool ragged = false;
    std::vector<int> padded;                   // per sequence, ragged batches on the CPU only
    std::vector<ggml_tensor*> sequence_masks;  // one per padded length

    graph() = default;
    graph(const graph&) = delete;
    graph& operator=(const graph&) = delete;
    ~graph() {
        if (cpu_plan) ggml_backend_graph_plan_free(cpu_backend, cpu_plan);
        if (allocator) ggml_gallocr_free(allocator);
        if (ctx) ggml_free(ctx);
    }
};

}  // namespace vxg_embeddings
