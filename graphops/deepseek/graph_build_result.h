#pragma once
// One cached graph of a DeepSeek model: its own context, graph and scheduler, the input
// tensors the forward path writes before each run, the compression plans of the
// micro-batch about to run, and what the cache needs (key, owner slot, compute bytes).

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "deepseek/dsv4_comp_plan.h"
#include "deepseek/dsv4_model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops/fused_desc.h"

namespace vxg_dsv4 {

// One member of a batched-decode graph.
struct bd_slot_state {
    int32_t slot_id = -1;
    int64_t position = 0;  // the member's n_past: position of its new token
    bool dense = false;
    comp_plan csa_plan, hca_plan, lid_plan;
    std::array<ggml_tensor*, kMaxBackendIndices> ring_slot{}, raw_mask{}, gather_mask{};
    std::array<ggml_tensor*, kMaxBackendIndices> csa_mask{}, lid_mask{}, hca_mask{};
    std::array<ggml_tensor*, kMaxBackendIndices> csa_meta{}, lid_meta{}, hca_meta{};
    std::array<plan_inputs, kMaxBackendIndices> csa_inputs{}, hca_inputs{}, lid_inputs{};
    std::array<ggml_tensor*, kMaxBackendIndices> raw_window_ids{};
    bool gather = false;
    bool compact = false;
};

struct graph_build_result {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_sched_t sched = nullptr;
    std::vector<ggml_tensor*> engram_lookup;
    std::vector<ggml_tensor*> engram_ids;
    ggml_tensor* engram_stream_rows = nullptr;
    ggml_tensor* image_embd = nullptr;
    ggml_tensor* image_rows = nullptr;
    std::array<ggml_tensor*, kMaxBackendIndices> image_mask{};
    std::array<ggml_tensor*, kMaxBackendIndices> tokens{};
    std::array<ggml_tensor*, kMaxBackendIndices> positions{};
    std::array<ggml_tensor*, kMaxBackendIndices> ring_slots{};
    std::array<ggml_tensor*, kMaxBackendIndices> raw_window_ids{};
    std::array<ggml_tensor*, kMaxBackendIndices> raw_mask{};
    std::array<ggml_tensor*, kMaxBackendIndices> gather_mask{};
    ggml_tensor* output_rows = nullptr;
    ggml_tensor* draft_tokens = nullptr;
    ggml_tensor* draft_positions = nullptr;
    ggml_tensor* builder_tensor = nullptr;  // the builder's own; the runtime leaves it alone
    ggml_tensor* draft_mask = nullptr;
    std::array<plan_inputs, kMaxBackendIndices> csa_inputs{}, hca_inputs{}, lid_inputs{};
    ggml_tensor* logits = nullptr;
    ggml_tensor* draft_out_tokens = nullptr;
    ggml_tensor* draft_out_confidence = nullptr;
    bool all_logits = false;
    int32_t n_image_rows = 0;
    bool is_draft = false;
    comp_plan csa_plan, hca_plan, lid_plan;
    uint64_t n_tokens = 0;
    int64_t position = 0;  // p0 the plans and inputs were last prepared for
    int32_t owner_slot = -1;
    std::vector<bd_slot_state> batch_slots;
    uint64_t key = 0;
    std::deque<vxg_dsv4_fused_desc> fused_descs;  // must live as long as the graph
    std::array<ggml_backend_event_t, kMaxDevices> events{};
    std::array<uint64_t, kMaxDevices> compute_bytes{};
    std::string trace_dir;  // V4.1 tensor trace target of this graph, empty without

    graph_build_result() = default;
    // Events, scheduler, context, then the descriptors, members, plans and Engram lists.
    ~graph_build_result();
    graph_build_result(const graph_build_result&) = delete;
    graph_build_result& operator=(const graph_build_result&) = delete;
};

}  // namespace vxg_dsv4
