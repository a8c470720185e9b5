// The small GLM exports over a loaded model: facts, slots and teardown. None of them
// touches the last-error text.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "glm/glm_model.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"

namespace {

// The cast does not check anything, so callers test for null first; VXGgml_GlmFree alone passes
// null through, for delete to ignore.
vxg_glm::glm_model* as_model(void* m) { return static_cast<vxg_glm::glm_model*>(m); }

}  // namespace

extern "C" int VXGgml_GlmVocabSize(void* model) { return model != nullptr ? as_model(model)->hparams.n_vocab : 0; }

extern "C" int VXGgml_GlmCtxSize(void* model) { return model != nullptr ? as_model(model)->n_ctx : 0; }

extern "C" int VXGgml_GlmHiddenSize(void* model) { return model != nullptr ? as_model(model)->hparams.n_embd : 0; }

extern "C" int VXGgml_GlmHasMtp(void* model) { return model != nullptr && as_model(model)->has_mtp ? 1 : 0; }

// Gives 0 both for a fresh slot and when there is no slot. The casts keep the low 32 bits of the
// position.
extern "C" int VXGgml_GlmNPast(void* model) {
    if (model == nullptr || as_model(model)->active_slot == nullptr) return 0;
    return static_cast<int>(static_cast<uint32_t>(as_model(model)->active_slot->n_past));
}

extern "C" int VXGgml_GlmResetChecked(void* model) {
    return model != nullptr && vxg_glm::reset_active_slot(*as_model(model)) ? 1 : 0;
}

extern "C" int VXGgml_GlmReset(void* model) { return VXGgml_GlmResetChecked(model); }

extern "C" int VXGgml_GlmRewind(void* model, int n_past) {
    return model != nullptr && vxg_glm::rewind_active_slot(*as_model(model), n_past) ? 1 : 0;
}

// Returns -1 for a null model, a refused slot and a failed allocation alike. Standard exceptions
// are caught here because they must not cross the C boundary.
extern "C" int VXGgml_GlmSlotAlloc(void* model) {
    if (model == nullptr) return -1;
    try {
        vxg_glm::glm_slot* s = vxg_glm::slot_alloc(*as_model(model), true);
        return s != nullptr ? s->id : -1;
    } catch (const std::exception&) {
        std::fprintf(stderr, "[glm] KV cache allocation failed for a new sequence slot\n");
        return -1;
    }
}

extern "C" int VXGgml_GlmSetActiveSlot(void* model, int slot) {
    if (model == nullptr) return 0;
    vxg_glm::glm_model& m = *as_model(model);
    const auto it = m.slots.find(slot);
    // An unknown id leaves the active slot as it was.
    if (it == m.slots.end()) return 0;
    m.active_slot = it->second.get();
    return 1;
}

extern "C" int VXGgml_GlmSlotFree(void* model, int slot) {
    if (model == nullptr) return 0;
    vxg_glm::glm_model& m = *as_model(model);
    const auto it = m.slots.find(slot);
    if (it == m.slots.end()) return 0;
    // Cleared before the slot is destroyed, so that the model does not keep a pointer to freed
    // memory.
    if (m.active_slot == it->second.get()) m.active_slot = nullptr;
    vxg_glm::slot_free(m, slot);
    // Another slot takes over if one is left. After the last slot is freed the pointer stays null,
    // and callers have to expect that.
    if (m.active_slot == nullptr && !m.slots.empty()) m.active_slot = m.slots.begin()->second.get();
    return 1;
}

// Replaces the whole list, in the order in which slots should be given up. A null ids with n = 0
// empties it. The ids are not checked here; unknown ones are dropped when a graph needs room.
extern "C" int VXGgml_GlmSetReclaimableSlots(void* model, const int* ids, int n) {
    if (model == nullptr || n < 0 || (ids == nullptr && n > 0)) return 0;
    as_model(model)->reclaimable_slots.assign(ids, ids + n);
    return 1;
}

// Moves up to cap ids out of the front of the list, so each id is reported once: with {5, 3} and
// cap 1, the first call gives 5 and the next gives 3.
extern "C" int VXGgml_GlmTakeReclaimedSlots(void* model, int* out, int cap) {
    if (model == nullptr || out == nullptr || cap <= 0) return 0;
    std::vector<int>& r = as_model(model)->reclaimed_slots;
    const size_t k = std::min(size_t(cap), r.size());
    std::copy_n(r.begin(), k, out);
    r.erase(r.begin(), r.begin() + std::ptrdiff_t(k));
    return int(k);
}

extern "C" void VXGgml_GlmFree(void* model) { delete as_model(model); }
