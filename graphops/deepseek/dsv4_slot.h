#pragma once
// One sequence slot of a DeepSeek model: the per-layer key rings, compressed caches and
// compressor state of one token sequence on every device, its position, and what lets
// the caller rewind a speculative step, truncate or restore saved rings. A slot's
// tensors never move: cached graphs refer to them by address, so a slot's graphs are
// dropped before the slot goes.

#include <array>
#include <cstdint>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vxg_dsv4 {

// Null where a layer has no such tensor; all live in the context of the layer's device.
struct dsv4_slot_layer {
    ggml_tensor* raw_k = nullptr;
    ggml_tensor* comp_k = nullptr;
    ggml_tensor* index_k = nullptr;
    ggml_tensor* coarse_k = nullptr;
    ggml_tensor* state_kv = nullptr;
    ggml_tensor* state_score = nullptr;
    ggml_tensor* index_state_kv = nullptr;
    ggml_tensor* index_state_score = nullptr;
    ggml_tensor* raw_k_copy = nullptr;
    ggml_tensor* state_kv_copy = nullptr;
    ggml_tensor* state_score_copy = nullptr;
};

struct dsv4_slot {
    std::vector<int32_t> engram_history;  // V4.1: Engram-mapped id per position, -1 for image rows
    bool failed = false;                  // refuses work until reset
    int32_t id = -1;
    int32_t n_past = 0;
    int32_t checkpoint_pos = -1;  // position of the saved rings, -1 without
    int32_t spec_start = -1;      // [spec_start, spec_end) of the last speculative verify
    int32_t spec_end = -1;
    std::vector<dsv4_slot_layer> layers;
    std::vector<ggml_tensor*> draft_cache;
    std::vector<ggml_tensor*> draft_cache_copy;
    std::array<ggml_context*, kMaxBackendIndices> contexts{};
    std::array<ggml_backend_buffer_t, kMaxBackendIndices> buffers{};

    dsv4_slot() = default;
    ~dsv4_slot();  // buffers, then contexts
    dsv4_slot(const dsv4_slot&) = delete;
    dsv4_slot& operator=(const dsv4_slot&) = delete;
};

// Creates the slot's caches on every device, registers it under the next id and returns
// it (not made active); null when a context or a buffer cannot be made.
dsv4_slot* dsv4_slot_alloc(dsv4_model& m);
// Empty and healthy again: position 0, no window, no checkpoint, caches zeroed.
void dsv4_reset_slot(dsv4_slot& s);
// Saves (save) or restores the rings that have checkpoint copies.
void dsv4_copy_rewind_rings(dsv4_slot& s, bool save);
// The pad row (last row) of every score ring holds -inf; everything else stays as is.
void dsv4_init_slot_state_rows(std::vector<dsv4_slot_layer>& layers);

// The slot of that id, or null.
dsv4_slot* dsv4_find_slot(dsv4_model& m, int32_t id);

// Whether the layer owns compressed caches (V4: ratio 4 or 128; V4.1: its own source).
bool dsv4_layer_owns_comp_cache(const dsv4_model& m, int layer);

// Whether retained + 1 slots shaped like `s` fit on every device of the model, next to
// the compute buffers of the cached graphs; prints a line per device with always_log,
// else only for the device that refuses.
bool dsv4_slot_fits(const dsv4_model& m, const dsv4_slot& s, int retained, uint64_t budget, const char* tag,
                    bool always_log);

// The memory the admission test keeps free on an accelerator, from the text of its
// setting (null when unset): the MiB given, or 1 GiB for anything but a plain decimal
// number below 2^44.
uint64_t dsv4_admission_reserve_bytes(const char* text);

}  // namespace vxg_dsv4
