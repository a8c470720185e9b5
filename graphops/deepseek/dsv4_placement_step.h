#pragma once
// The loader's placement step: from the byte counts of the model's tensors and the free
// memory of its devices, chooses the ubatch, each layer's device, the host-expert layers
// and the Engram-table placement, and writes them into the model record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_placement.h"

namespace vxg_dsv4 {

// Everything the step reads besides the model's hyper-parameters.
struct placement_input {
    std::vector<uint64_t> layer_bytes;   // per layer, without Engram tables
    std::vector<uint64_t> expert_bytes;  // per layer, routed experts
    std::vector<uint64_t> engram_bytes;  // per layer, V4.1 Engram tables
    uint64_t nonlayer_bytes = 0;         // plus the drafter's weights when one is loaded
    uint64_t dspark_bytes = 0;
    uint64_t token_embd_bytes = 0;
    std::vector<uint64_t> free_bytes;  // per device
    // Per layer, per rank, when expert tensor parallelism is on (tp_ranks > 0).
    std::vector<std::vector<uint64_t>> tp_strip_bytes;
    int32_t tp_ranks = 0;
    int32_t requested_ubatch = -1;       // -1: automatic
    int32_t requested_host_layers = -1;  // negative: automatic
    bool engram_wish = false;            // device tables wanted
    bool engram_forced = false;          // device tables demanded
    bool cpu_selected = false;           // the one device is the explicitly selected CPU
    std::optional<std::string> reserve_mb_env;  // the VRAM reserve setting, when set
};

// The cache-size inputs of the model's layers as the planner reads them.
vxg_dsv4_plan::cache_geometry geometry_of(const dsv4_model& m);

// Returns false after reporting a refusal through the load-refusal report; throws a
// runtime error with the loader's exception text for a ubatch that cannot hold a draft
// block and for demanded Engram device tables that do not fit.
bool plan_placement(dsv4_model& m, const placement_input& in);

}  // namespace vxg_dsv4
