#pragma once
// Placement of a DeepSeek V4 / V4.1 model from byte counts alone: the prefill ubatch,
// the device of every layer, how many leading layers keep their routed experts on the
// host, and whether the V4.1 Engram tables go to the devices. Pure functions without
// state; the same byte counts and free figures always give the same placement.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vxg_dsv4_plan {

// What the cache size of one layer depends on.
struct cache_geometry {
    bool is_v41 = false;
    int64_t head_dim = 0;
    int64_t indexer_head_dim = 0;
    int64_t fine_comp_rows = 0;
    int64_t coarse_comp_rows = 0;
    int64_t draft_block = 0;
    bool rewind_checkpoint = false;
    std::vector<int32_t> compress_ratios;
    std::vector<int32_t> cache_source_layers;
    int64_t indexed_ratio = 4;
    int64_t coarse_ratio = 128;
};

// Memory kept free on every device for activations, for one candidate ubatch.
struct reserve_estimate {
    uint64_t reserve_mib = 0;
    double indexer_mib = 0.0;
    double activations_mib = 0.0;
    bool explicit_reserve = false;  // the reserve came from the environment
};

// Everything the packer needs for one candidate ubatch.
struct split_costs {
    std::vector<uint64_t> layer_bytes;
    std::vector<uint64_t> expert_bytes;
    std::vector<uint64_t> engram_bytes;
    std::vector<uint64_t> cache_bytes;
    std::vector<std::vector<uint64_t>> tp_strip_bytes;  // per layer, per rank
    int32_t tp_ranks = 0;                               // 0 when expert tensor parallelism is off
    std::vector<uint64_t> fixed_bytes;                  // per device, before any layer
    std::vector<uint64_t> budgets;                      // per device
};

// The verdict on one candidate ubatch.
struct ubatch_candidate {
    int32_t ubatch = 0;
    int32_t host_expert_layers = 0;
    int32_t host_expert_layers_host_tables = 0;
    bool engram_on_device = false;
    const char* engram_note = nullptr;  // why device tables were refused
};

struct ubatch_choice {
    int32_t index = -1;
    bool refused = false;
    std::string text;
};

std::vector<int32_t> ubatch_candidates(int requested, bool automatic_allowed, int draft_block);
std::vector<int32_t> auto_ubatch_candidates(int draft_block);

// Raw ring rows of every layer for a ubatch: ubatch + window rounded up to 256.
int64_t ring_rows_for(int64_t ubatch, int64_t sliding_window);

int64_t layer_cache_bytes(const cache_geometry& g, int layer, int64_t ring_rows);

// The reserve in MiB named by the environment text (null when unset): nothing when the
// text reads as a negative number (automatic). Text is read as atol reads it (leading
// digits, anything else 0); values too large for MiB << 20 saturate.
std::optional<uint64_t> explicit_reserve_mib(const char* text);
reserve_estimate estimate_reserve(bool is_v41, int64_t n_ctx, int64_t n_embd, int64_t n_hc, int64_t ubatch,
                                  const char* reserve_env);

// Bytes a device carries before any layer: the token embedding on the first device, the
// other non-layer weights and the drafter state on the last.
std::vector<uint64_t> fixed_device_bytes(int n_dev, uint64_t token_embd_bytes, uint64_t nonlayer_and_dspark_bytes,
                                         uint64_t dspark_state_bytes);
// free − (rope tables + reserve), floored at 0.
std::vector<uint64_t> device_budgets(const std::vector<uint64_t>& free_bytes, uint64_t rope_table_bytes,
                                     uint64_t reserve_mib);

// Fills the devices in layer order, each up to scale × its budget; a layer never spans
// devices. Layers below host_expert_layers (or all with tensor parallelism) leave their
// routed experts out. Writes each layer's device into device_of_layer when given.
bool pack(const split_costs& c, bool engram_on_device, double scale, int host_expert_layers,
          std::vector<int32_t>* device_of_layer);

// Smallest host-expert layer count in 0..n_layer that packs at full scale; n_layer + 1
// when none does.
int32_t needed_host_layers(const split_costs& c, bool engram_on_device, int n_layer);

// The Engram-table verdict for one candidate; requested_host_layers < 0 is automatic.
ubatch_candidate place_engram(const split_costs& c, int32_t ubatch, int n_layer, bool wish,
                              int requested_host_layers);

ubatch_choice choose_ubatch(const std::vector<ubatch_candidate>& cands, int n_layer, int requested_host_layers,
                            bool engram_forced);

// The smallest feasible scale found by 40 halvings of (0, 1]; hi packs, lo does not
// (or is 0).
struct balance_bounds {
    double lo = 0.0;
    double hi = 1.0;
};
balance_bounds balance_scale(const split_costs& c, bool engram_on_device, int host_expert_layers);

std::string not_enough_vram_message(double weights_gib, double free_gib, int n_dev, bool at_requested,
                                    int needed_layers, double needed_gib);

// One routed-expert tensor as the strip bytes need it.
struct expert_tensor {
    int32_t type = 0;      // ggml type
    int64_t ne0 = 0;       // row length
    int64_t n_expert = 0;  // third dimension
};
// Bytes of one rank's strips of a layer's gate, up and down experts, from the rank's
// weight strip length (rows of gate and up) and output strip length (rows of down).
uint64_t tp_rank_strip_bytes(const expert_tensor& gate, const expert_tensor& up, const expert_tensor& down,
                             int64_t weight_strip_len, int64_t output_strip_len);

}  // namespace vxg_dsv4_plan
