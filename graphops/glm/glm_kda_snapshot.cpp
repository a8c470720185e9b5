// The KDA state snapshot of a GLM model: glm5next slots carry a recurrent state that cannot
// be rewound, so undoing speculative tokens copies it aside before and back after. On
// glm-dsa a snapshot is only a slot and a position, and restoring it is a rewind.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "glm/glm_model.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"

namespace vxg_glm {
namespace {

using snapshot_t = glm_model::kda_snapshot;

// Keeps the per-rank loops inside arrays of kMaxRanks entries, and treats a model with n_rank 0 as
// having one rank.
int rank_total(const glm_model& m) { return std::clamp(m.n_rank, 1, kMaxRanks); }

// Needs a tensor that already has a buffer, so it can be asked about slot tensors and about arena
// tensors after their allocation.
ggml_backend_buffer_type_t buft_of(const ggml_tensor* t) { return ggml_backend_buffer_get_type(t->buffer); }

// Whether the arena holds a copy of every KDA tensor of the slot, each where the slot
// has one and of its shape (and, for reuse, of its type and buffer type).
bool arena_matches(const glm_model& m, const snapshot_t& s, const glm_slot& slot, bool strict) {
    // Capture asks strictly, to decide whether an old arena can be used again. Restore asks
    // loosely, for what the copy itself needs: equal list lengths, tensors in the same places and
    // equal shapes.
    for (int r = 0; r < rank_total(m); ++r) {
        const std::vector<ggml_tensor*>* pairs[2][2] = {{&s.kconv[r], &slot.kconv[r]}, {&s.kssm[r], &slot.kssm[r]}};
        if (s.kconv[r].size() != s.kssm[r].size()) return false;
        for (auto& pr : pairs) {
            const std::vector<ggml_tensor*>& mine = *pr[0];
            const std::vector<ggml_tensor*>& theirs = *pr[1];
            if (mine.size() != theirs.size()) return false;
            for (size_t j = 0; j < mine.size(); ++j) {
                // Gaps have to line up, because copy_state tests just the source for null before
                // it writes to the target.
                if ((mine[j] == nullptr) != (theirs[j] == nullptr)) return false;
                if (mine[j] == nullptr) continue;
                if (!ggml_are_same_shape(mine[j], theirs[j])) return false;
                if (strict && (mine[j]->type != theirs[j]->type || buft_of(mine[j]) != buft_of(theirs[j]))) return false;
            }
        }
    }
    return true;
}

// Makes the arena fit the slot; false (arena released) when it cannot be made.
bool ensure_arena(const glm_model& m, snapshot_t& s, const glm_slot& slot) {
    // An arena that still fits is kept, so repeated captures of like slots do not allocate again.
    // An empty context list means that there is no arena yet.
    if (!s.ctxs.empty() && arena_matches(m, s, slot, true)) return true;
    // Also clears the lists and the snapshot's slot and valid fields, so nothing points into the
    // freed arena.
    s.release();
    std::vector<ggml_backend_buffer_type_t> types;
    std::vector<size_t> counts;
    // Finds or adds the buffer type of a tensor. There is one ggml context per type, because a
    // context's tensors are later allocated together from a single buffer type; types, counts and
    // s.ctxs share this index.
    auto type_index = [&](const ggml_tensor* t) {
        const auto it = std::find(types.begin(), types.end(), buft_of(t));
        if (it != types.end()) return size_t(it - types.begin());
        types.push_back(buft_of(t));
        counts.push_back(0);
        return types.size() - 1;
    };
    // Counting comes first because a ggml context has a fixed size that must be known when it is
    // created.
    for (int r = 0; r < rank_total(m); ++r) {
        for (const auto* list : {&slot.kconv[r], &slot.kssm[r]}) {
            for (const ggml_tensor* t : *list) {
                if (t != nullptr) ++counts[type_index(t)];
            }
        }
    }
    for (size_t i = 0; i < types.size(); ++i) {
        // The last field is no_alloc: the context holds tensor headers only, with room for four
        // more than counted, and the data comes from the backend buffers below.
        ggml_context* c = ggml_init({ggml_tensor_overhead() * (counts[i] + 4), nullptr, true});
        if (c == nullptr) {
            s.release();
            return false;
        }
        s.ctxs.push_back(c);
    }
    // A null entry stays null, so index j means the same in the arena as in the slot.
    auto dup = [&](ggml_tensor* t, const char* kind, int r, size_t j) -> ggml_tensor* {
        if (t == nullptr) return nullptr;
        // The counting pass has met every buffer type already, so this lookup adds none and the
        // index stays within s.ctxs.
        ggml_tensor* d = ggml_dup_tensor(s.ctxs[type_index(t)], t);
        ggml_format_name(d, "snap_%s.%d.%d", kind, r, int(j));
        return d;
    };
    for (int r = 0; r < rank_total(m); ++r) {
        s.kconv[r].assign(slot.kconv[r].size(), nullptr);
        s.kssm[r].assign(slot.kssm[r].size(), nullptr);
        for (size_t j = 0; j < slot.kconv[r].size(); ++j) s.kconv[r][j] = dup(slot.kconv[r][j], "kconv", r, j);
        for (size_t j = 0; j < slot.kssm[r].size(); ++j) s.kssm[r][j] = dup(slot.kssm[r][j], "kssm", r, j);
    }
    // Runs after all copies are declared, since the call allocates the tensors that a context
    // holds at that moment.
    for (size_t i = 0; i < types.size(); ++i) {
        ggml_backend_buffer_t b = ggml_backend_alloc_ctx_tensors_from_buft(s.ctxs[i], types[i]);
        if (b == nullptr) {
            std::fprintf(stderr, "[glm] KDA snapshot arena allocation failed (%s)\n", ggml_backend_buft_name(types[i]));
            // Gives back the buffers already made for other types as well, so a partial arena is
            // not left behind.
            s.release();
            return false;
        }
        s.buffers.push_back(b);
    }
    return true;
}

void sync_all(const glm_model& m) {
    for (int i = 0; i < m.n_backends; ++i) {
        if (m.backends[i] != nullptr) ggml_backend_synchronize(m.backends[i]);
    }
}

// Copies every present tensor of one side's lists into the other's, between two
// synchronisations of every backend.
void copy_state(const glm_model& m, const std::vector<ggml_tensor*>* from_conv, const std::vector<ggml_tensor*>* from_ssm,
                const std::vector<ggml_tensor*>* to_conv, const std::vector<ggml_tensor*>* to_ssm) {
    // Work still queued on a backend may be writing the state, so it has to finish before the
    // state is read.
    sync_all(m);
    for (int r = 0; r < rank_total(m); ++r) {
        // Walks the lengths of the source lists and indexes the target with them; the caller must
        // have matched the two sides first.
        for (size_t j = 0; j < from_conv[r].size(); ++j) {
            if (from_conv[r][j] != nullptr) ggml_backend_tensor_copy(from_conv[r][j], to_conv[r][j]);
        }
        for (size_t j = 0; j < from_ssm[r].size(); ++j) {
            if (from_ssm[r][j] != nullptr) ggml_backend_tensor_copy(from_ssm[r][j], to_ssm[r][j]);
        }
    }
    // Waits again, so the copies are complete before the caller marks the snapshot valid or runs
    // another graph on the slot.
    sync_all(m);
}

}  // namespace

// Can be called again on an empty snapshot. It clears all kMaxRanks lists and not just those in
// use, because the tensor headers they point to went with the contexts.
void glm_model::kda_snapshot::release() {
    for (ggml_backend_buffer_t b : buffers) {
        if (b != nullptr) ggml_backend_buffer_free(b);
    }
    for (ggml_context* c : ctxs) {
        if (c != nullptr) ggml_free(c);
    }
    buffers.clear();
    ctxs.clear();
    for (int r = 0; r < kMaxRanks; ++r) {
        kconv[r].clear();
        kssm[r].clear();
    }
    valid = false;
    slot = -1;
}

}  // namespace vxg_glm

// Keeps one snapshot per model, so a new capture replaces the last one, even if that belonged to
// another slot. Returns 0 when there is no usable active slot or the copy could not be made.
extern "C" int VXGgml_GlmKdaStateCapture(void* model) {
    if (model == nullptr) return 0;
    vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(model);
    vxg_glm::glm_slot* slot = m.active_slot;
    if (slot == nullptr || slot->unusable) return 0;
    vxg_glm::glm_model::kda_snapshot& s = m.snapshot;
    // Dropped before any work, so a capture that fails halfway cannot leave the older snapshot
    // looking restorable over changed data.
    s.valid = false;
    if (m.hparams.is_glm5next) {
        try {
            if (!vxg_glm::ensure_arena(m, s, *slot)) return 0;
            vxg_glm::copy_state(m, slot->kconv, slot->kssm, s.kconv, s.kssm);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[glm] KDA capture failed: %s\n", e.what());
            return 0;
        } catch (...) {
            std::fprintf(stderr, "[glm] KDA capture failed with an unknown exception\n");
            return 0;
        }
    }
    // Filled in only after the copy succeeded; valid comes last.
    s.slot = slot->id;
    s.position = slot->n_past;
    s.valid = true;
    return 1;
}

// Returns the restored position, or -1. A capture at 100 followed by four tokens leaves the slot
// at 104, and restoring brings it back to 100. The snapshot stays valid, so it can be restored
// more than once.
extern "C" int VXGgml_GlmKdaStateRestore(void* model) {
    if (model == nullptr) return -1;
    vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(model);
    vxg_glm::glm_slot* slot = m.active_slot;
    if (slot == nullptr || slot->unusable) return -1;
    vxg_glm::glm_model::kda_snapshot& s = m.snapshot;
    // The snapshot must be of this slot and not lie ahead of it: after a reset to 0, a snapshot at
    // 100 is refused, because the slot no longer holds those 100 positions.
    if (!s.valid || s.slot != slot->id || s.position > slot->n_past) {
        std::fprintf(stderr, "[glm] KDA state restore refused: no snapshot for slot %d at or before position %lld\n",
                     slot->id, static_cast<long long>(slot->n_past));
        return -1;
    }
    if (m.hparams.is_glm5next) {
        // Checked before anything is written, so a mismatch leaves the slot's state untouched and
        // the slot usable.
        if (!vxg_glm::arena_matches(m, s, *slot, false)) return -1;
        try {
            vxg_glm::copy_state(m, s.kconv, s.kssm, slot->kconv, slot->kssm);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[glm] KDA restore failed; reset required: %s\n", e.what());
            s.valid = false;
            // The copy may have replaced some tensors and not others, so the state fits no
            // position. Marking the slot makes later captures and restores refuse it.
            slot->unusable = true;
            return -1;
        } catch (...) {
            std::fprintf(stderr, "[glm] KDA restore failed with an unknown exception; reset required\n");
            s.valid = false;
            slot->unusable = true;
            return -1;
        }
    }
    // Moved after the copy, so a failed restore does not change the position.
    slot->n_past = s.position;
    return static_cast<int>(s.position);
}
