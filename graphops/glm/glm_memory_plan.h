#pragma once
// Where a GLM model's layers, host experts and caches fit: the byte model over the
// per-layer tallies, the greedy layer placement with its balancing search, the choice of
// how many leading layers keep their routed experts in host memory, the context cap, the
// tensor-parallel fit, and the slot planning that sizes the context after the weights.
// Everything works on values, so that tables of free memory drive it without devices.

#include <cstdint>
#include <string>
#include <vector>

#include "glm/glm_index.h"
#include "glm/glm_model.h"

namespace vxg_glm {

inline constexpr uint64_t kGiB = uint64_t(1) << 30;

struct memory_plan_input {
    glm_hparams hp;
    byte_tallies bytes;
    std::vector<uint8_t> is_kda, has_indexer;  // per trunk layer
    int n_gpu = 0;
    int n_rank = 1;
    int tp_shard = 3;
    int tp_head_group = 1;
    int n_ubatch = 512;
    bool has_mtp = false;
    int n_ctx = 8192;  // requested
    int n_cpu_moe = -1;
    bool keep_ctx = false;
    uint64_t reserve = 3 * kGiB;
    std::vector<uint64_t> free;  // per GPU place, as the devices report it
};

struct byte_model {
    std::vector<uint64_t> usable;  // free minus the reserve, per GPU
    uint64_t idx_row = 0;          // elements of one indexer key row
    uint64_t kda_layer = 0;        // state of one KDA layer of one slot (a rank's head share)
    uint64_t kda_layer_whole = 0;  // the same with every head
    uint64_t kda_total = 0;
    uint64_t row_per_tok = 0;  // cache bytes per context token
    uint64_t idx_scores = 0;
    uint64_t per_tok = 0;
    uint64_t fixed = 0;  // graph memory independent of the context
    uint64_t total_weights = 0;
    std::vector<uint64_t> base;  // per GPU under the layer split
};

struct memory_plan {
    int n_ctx = 0;
    int n_host = 0;
    std::vector<int> device;  // per trunk layer
};

// VX_GLM_VRAM_RESERVE_MB in bytes; unset, negative or past 64 bits: 3 GiB.
uint64_t vram_reserve_bytes(const char* value);

byte_model make_byte_model(const memory_plan_input& in);

// The layer split's greedy placement at scale × usable memory with the experts of the
// first n_host layers in host memory and a context of n_ctx tokens.
bool fits_devices(const memory_plan_input& in, const byte_model& m, int n_ctx, double scale, int n_host,
                  std::vector<int>* placement);

// Weight bytes one tensor-parallel rank holds.
uint64_t rank_bytes(const memory_plan_input& in, int n_host);

void append_advice(std::string& text, const std::string& piece);

// The plan of either layout; false after a refusal (reported).
bool plan_memory(const memory_plan_input& in, memory_plan& out);

// The input of the model being loaded, its devices' free memory read now.
memory_plan_input memory_plan_input_of(const glm_model& model, const byte_tallies& bytes, int n_ctx, int n_cpu_moe,
                                       bool keep_ctx);

// Devices, host experts and context of the plan into the model's layers.
void apply_memory_plan(glm_model& model, const memory_plan& plan);

// VX_GLM_PLAN_SLOTS: 1..256, else 1.
int plan_slot_count(const char* value);

// Whether slot planning sizes the context: not when the caller fixed it, not without
// GPUs, not when ranks share devices.
bool slot_planning_applies(const memory_plan_input& in);

// The context every one of slots slots can have once the weights are resident, with
// free_now per GPU and device per layer (the NextN layer last when served); n_ctx is the
// context so far and becomes the planned one (unchanged where planning does not apply).
// False after a refusal (reported).
bool plan_slots(const memory_plan_input& in, const std::vector<int>& device, const std::vector<uint64_t>& free_now,
                int slots, int& n_ctx);

// Slot planning of the loaded model with its devices' free memory read now and
// VX_GLM_PLAN_SLOTS; sets n_ctx. False after a refusal (reported).
bool plan_model_slots(glm_model& model, const byte_tallies& bytes, int requested_ctx, bool keep_ctx);

}  // namespace vxg_glm
