#pragma once
// Cached GLM graphs: one record per built graph, kept most recently used first while its
// shape stays the same, and the acquisition that finds or builds the graph of a ubatch.

#include <cstdint>
#include <memory>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "glm/glm_model.h"
#include "glm/glm_trace.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg_glm {

struct glm_slot;

// One sequence of a batched-decode graph: its slot, where its token goes, the cache rows
// it attends over and whether the top-k mask applies; with its inputs per device place.
struct bd_token {
    int32_t slot = -1;
    int64_t position = 0;
    int64_t n_kv = 0;
    bool sparse = false;
    ggml_tensor* kv_idx[kMaxPlaces] = {};
    ggml_tensor* kq_mask[kMaxPlaces] = {};
    ggml_tensor* lid_mask[kMaxPlaces] = {};
    ggml_tensor* pool_cells[kMaxPlaces] = {};
    ggml_tensor* pool_bias[kMaxPlaces] = {};
    ggml_tensor* trail_cells[kMaxPlaces] = {};
    ggml_tensor* trail_vals[kMaxPlaces] = {};
};

struct graph_build_result {
    int64_t n_embd_rows = 0;
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_sched_t sched = nullptr;
    // Inputs per device place: GPU d at d, the host at n_gpu.
    ggml_tensor* inp_tokens[kMaxPlaces] = {};
    ggml_tensor* inp_pos[kMaxPlaces] = {};
    ggml_tensor* kq_mask[kMaxPlaces] = {};
    ggml_tensor* lid_mask[kMaxPlaces] = {};
    ggml_tensor* kv_idxs[kMaxPlaces] = {};
    ggml_tensor* pool_cells[kMaxPlaces] = {};
    ggml_tensor* pool_bias[kMaxPlaces] = {};
    ggml_tensor* trail_cells[kMaxPlaces] = {};
    ggml_tensor* trail_vals[kMaxPlaces] = {};
    ggml_tensor* embd_rows = nullptr;
    ggml_tensor* embd_idx = nullptr;
    ggml_tensor* out_ids = nullptr;
    ggml_tensor* h_in[kMaxPlaces] = {};
    ggml_tensor* logits = nullptr;
    ggml_tensor* h_nextn = nullptr;
    int64_t n_tokens = 0;
    int64_t n_kv = 0;
    std::vector<int64_t> row_n_kv;
    int64_t n_outputs = 0;
    bool sparse = false;
    bool want_logits = true;
    bool want_hidden = false;
    int32_t mtp = 0;
    int32_t slot_id = 0;
    std::vector<bd_token> bd_tokens;
    std::vector<trace_entry> traces;
    bool rank_local = false;
    int32_t rank = -1;
    ggml_gallocr_t gallocr = nullptr;
    vxg::TpRankPlan plan;
    std::vector<ggml_tensor*> boundaries;
    std::vector<std::unique_ptr<graph_build_result>> rank_graphs;  // ranks 1.. of a rank-0 record

    graph_build_result() = default;
    graph_build_result(const graph_build_result&) = delete;
    graph_build_result& operator=(const graph_build_result&) = delete;
    ~graph_build_result();
};

// The graph of one ubatch of slot: a cached one (*reused true) or a newly built and
// allocated one; owned by the cache. Null when it cannot be built or allocated.
graph_build_result* acquire_graph(glm_model& model, glm_slot& slot, int64_t n_tokens, int64_t n_past,
                                  int64_t n_outputs, bool want_logits, bool* reused, bool want_hidden = false,
                                  int mtp = 0, int64_t n_embd_rows = 0);

// The no-alloc context and empty graph of nodes nodes; false when either cannot be made.
bool new_graph_context(graph_build_result& r, int64_t nodes);

// Puts r at the front of the cache and evicts from the back beyond its capacity.
void insert_graph(glm_model& model, std::unique_ptr<graph_build_result> r);

// Frees the first reclaimable slot that is neither protected nor active; stale ids are
// dropped on the way. True when one was freed.
bool glm_reclaim_for_graph(glm_model& model, const int* protected_ids, int n);

// Destroys every cached graph that reads or writes the slot's caches.
void drop_slot_graphs(glm_model& model, int slot_id);

// The most device place d's buffers of any cached graph take (0 without graphs).
uint64_t largest_cached_graph_bytes(const glm_model& model, int d);

// Nodes a graph of the model reserves for n_tokens (rank-local: one rank's trunk).
int64_t graph_node_budget(const glm_model& model, int64_t n_tokens, int mtp, bool rank_local);
// Graph nodes to reserve per layer: VX_GLM_NODES_PER_LAYER when set to a positive count,
// else fallback.
int64_t nodes_per_layer(int64_t fallback);

}  // namespace vxg_glm
