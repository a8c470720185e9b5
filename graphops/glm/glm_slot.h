#pragma once
// Sequence slots of a GLM model: each owns its attention, indexer-key and KDA state
// caches on the devices of its layers; one slot at a time is active.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "glm/glm_model.h"

namespace vxg_glm {

struct glm_slot {
    bool unusable = false;  // a reset is under way or failed: refuses work until one succeeds
    int32_t id = 0;
    int64_t n_past = 0;
    std::vector<ggml_tensor*> kv[kMaxRanks];
    std::vector<ggml_tensor*> idx[kMaxRanks];
    std::vector<ggml_tensor*> kconv[kMaxRanks];
    std::vector<ggml_tensor*> kssm[kMaxRanks];
};

// The reserve a new slot must leave on each GPU: VX_GLM_SLOT_HEADROOM_MB MiB when the
// value is a whole base-10 number below 2^44, else 1 GiB (null: unset).
uint64_t slot_headroom_bytes(const char* value);

// A new empty slot (not made active), or null with the reason on stderr. headroom checks
// that every GPU keeps the reserve free beside the new caches.
glm_slot* slot_alloc(glm_model& model, bool headroom);

// Releases the slot with this id and everything that belongs to it.
void slot_free(glm_model& model, int id);

// Empties the active slot (KDA state zeroed on glm5next); false without one or when
// zeroing failed (the slot stays unusable).
bool reset_active_slot(glm_model& model);

// Moves the active slot back to n_past where the architecture allows it.
bool rewind_active_slot(glm_model& model, int64_t n_past);

}  // namespace vxg_glm
