/*
 * C entry points that manage the sequence slots of a model passed as an opaque pointer. Each one
 * turns a null model or an unknown slot into its failure value before doing any work. Calls that
 * allocate, free or change device memory run inside dsv4_entry, which is given the failure value
 * and the messages to print. Rewind and truncation work on the active slot and ask the slot_cut
 * functions for a decision first, so a refusal leaves the slot as it was.
 */
#include <cstdint>
#include <cstdio>

#include "deepseek/dsv4_entry.h"
#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_slot.h"
#include "deepseek/dsv4_slot_cut.h"
#include "graphops/dsv4.h"

using vxg_dsv4::dsv4_entry;
using vxg_dsv4::dsv4_model;
using vxg_dsv4::dsv4_slot;

namespace {

dsv4_model* as_model(void* p) { return static_cast<dsv4_model*>(p); }

// The slot of that id, healthy and in a V4.1 model without a drafter, or null.
dsv4_slot* plain_v41_slot(dsv4_model* m, int slot) {
    // The failed flag is not looked at here: callers that need a healthy slot test it themselves,
    // and SlotStatus reports such a slot as not usable.
    if (!m || !m->is_v41 || m->has_dspark) return nullptr;
    return vxg_dsv4::dsv4_find_slot(*m, slot);
}

void cut_history(dsv4_slot& s, int n) {
    // Entries from position n on are dropped, while a shorter history is left alone. A checkpoint
    // taken beyond n describes tokens that are no longer part of the sequence, so it is forgotten;
    // one at exactly n stays.
    if (s.engram_history.size() > size_t(n)) s.engram_history.resize(size_t(n));
    if (s.checkpoint_pos > n) s.checkpoint_pos = -1;
}

}  // namespace

extern "C" int VXGgml_Dsv4SlotAlloc(void* model) {
    dsv4_model* m = as_model(model);
    if (!m) return -1;
    return dsv4_entry(
        -1,
        [&] {
            dsv4_slot* s = vxg_dsv4::dsv4_slot_alloc(*m);
            return s ? s->id : -1;
        },
        "[dsv4] slot alloc failed: %s\n", "[dsv4] slot alloc failed with an unknown exception\n");
}

extern "C" int VXGgml_Dsv4SetActiveSlot(void* model, int slot) {
    dsv4_model* m = as_model(model);
    dsv4_slot* s = m ? vxg_dsv4::dsv4_find_slot(*m, slot) : nullptr;
    if (!s) return -1;
    m->active_slot = s;
    return 0;
}

extern "C" int VXGgml_Dsv4SlotFree(void* model, int slot) {
    dsv4_model* m = as_model(model);
    dsv4_slot* s = m ? vxg_dsv4::dsv4_find_slot(*m, slot) : nullptr;
    if (!s) return -1;
    // Freeing it would leave active_slot pointing at a destroyed slot, so the caller has to
    // activate another one first.
    if (s == m->active_slot) {
        std::fprintf(stderr, "[dsv4] refusing to free the active slot %d\n", slot);
        return -1;
    }
    return dsv4_entry(
        -1,
        [&] {
            // The cached graphs hold addresses of the slot's tensors and must be gone before erase
            // destroys them.
            vxg_dsv4::dsv4_drop_slot_graphs(*m, slot);
            m->slots.erase(slot);
            return 0;
        },
        "[dsv4] slot free failed: %s\n", "[dsv4] slot free failed with an unknown exception\n");
}

extern "C" int VXGgml_Dsv4ResetChecked(void* model) {
    dsv4_model* m = as_model(model);
    dsv4_slot* s = m ? m->active_slot : nullptr;
    if (!s) return 0;
    dsv4_entry(
        0,
        [&] {
            const bool was_failed = s->failed;
            // Marked as failed for the duration of the reset: dsv4_reset_slot clears the flag near
            // its end, so an interrupted reset leaves the slot refusing work.
            s->failed = true;
            // A healthy slot keeps its cached graphs, since a reset does not move its tensors.
            if (was_failed) vxg_dsv4::dsv4_drop_slot_graphs(*m, s->id);
            vxg_dsv4::dsv4_reset_slot(*s);
            return 1;
        },
        "[dsv4] reset failed; slot remains unusable: %s\n",
        "[dsv4] reset failed with an unknown exception; slot remains unusable\n");
    // The answer is read from the slot itself, so it also covers a reset that did not finish.
    return !s->failed && s->n_past == 0 ? 1 : 0;
}

extern "C" int VXGgml_Dsv4NPast(void* model) {
    dsv4_model* m = as_model(model);
    return m && m->active_slot ? m->active_slot->n_past : 0;
}

extern "C" int VXGgml_Dsv4SlotStatus(void* model, int slot, int* n_past, int* checkpoint, int* usable) {
    // The three results are required and are written only when the call returns 1.
    if (!n_past || !checkpoint || !usable) return 0;
    dsv4_model* m = as_model(model);
    dsv4_slot* s = plain_v41_slot(m, slot);
    if (!s) return 0;
    *n_past = s->n_past;
    *checkpoint = m->rewind_checkpoint ? s->checkpoint_pos : -1;
    *usable = s->failed ? 0 : 1;
    return 1;
}

extern "C" int VXGgml_Dsv4SlotCanReuse(void* model, int slot, int n_past, int keep) {
    dsv4_model* m = as_model(model);
    dsv4_slot* s = plain_v41_slot(m, slot);
    // The caller states the position it believes the slot has; a mismatch means its view is out of
    // date and the answer is no.
    if (!s || s->failed || n_past != s->n_past || keep < 0 || keep > n_past || m->truncate_align < 1) return 0;
    return vxg_dsv4::dsv4_truncate_step(*m, *s, keep) == vxg_dsv4::truncate_step::refuse ? 0 : 1;
}

extern "C" int VXGgml_Dsv4SlotReleaseGraphs(void* model, int slot) {
    dsv4_model* m = as_model(model);
    if (!m || !m->is_v41 || !vxg_dsv4::dsv4_find_slot(*m, slot)) return 0;
    return dsv4_entry(
        0,
        [&] {
            vxg_dsv4::dsv4_drop_slot_graphs(*m, slot);
            return 1;
        },
        nullptr, nullptr);
}

extern "C" int VXGgml_Dsv4SlotCanRetain(void* model, int slot, int retained, uint64_t budget_bytes) {
    dsv4_model* m = as_model(model);
    dsv4_slot* s = plain_v41_slot(m, slot);
    if (!s || retained < 0 || s->failed || s->n_past < 1) return 0;
    return vxg_dsv4::dsv4_slot_fits(*m, *s, retained, budget_bytes, "retain-admission", true) ? 1 : 0;
}

extern "C" int VXGgml_Dsv4SlotCanAlloc(void* model) {
    dsv4_model* m = as_model(model);
    if (!m || !m->active_slot) return 0;
    // With no further slots retained and an unlimited budget, what decides on an accelerator is
    // its free memory. The active slot serves as the model for the size of the new one.
    return vxg_dsv4::dsv4_slot_fits(*m, *m->active_slot, 0, UINT64_MAX, "slot-admission", false) ? 1 : 0;
}

extern "C" int VXGgml_Dsv4Rewind(void* model, int n_past) {
    dsv4_model* m = as_model(model);
    dsv4_slot* s = m ? m->active_slot : nullptr;
    if (!s || !vxg_dsv4::dsv4_rewind_allowed(*m, *s, n_past)) return 0;
    // Only bookkeeping changes: the rows past n_past stay in the rings.
    s->n_past = n_past;
    if (m->is_v41) cut_history(*s, n_past);
    return 1;
}

extern "C" int VXGgml_Dsv4TruncateAlign(void* model) {
    dsv4_model* m = as_model(model);
    return m && m->is_v41 ? m->truncate_align : 0;
}

extern "C" int VXGgml_Dsv4Truncate(void* model, int n) {
    dsv4_model* m = as_model(model);
    dsv4_slot* s = m ? m->active_slot : nullptr;
    if (!s) return 0;
    // The step is chosen before anything is touched; the keep case also leaves the speculative
    // window and the checkpoint in place.
    const vxg_dsv4::truncate_step step = vxg_dsv4::dsv4_truncate_step(*m, *s, n);
    if (step == vxg_dsv4::truncate_step::refuse) return 0;
    if (step == vxg_dsv4::truncate_step::keep) return 1;
    const int done = dsv4_entry(
        0,
        [&] {
            if (step == vxg_dsv4::truncate_step::reset) {
                vxg_dsv4::dsv4_reset_slot(*s);
                return 1;
            }
            // The restored rings stand at the checkpoint position, which lies at or above n and
            // within the rewind window of it. This must come before cut_history, which may drop
            // the checkpoint.
            if (step == vxg_dsv4::truncate_step::from_checkpoint) vxg_dsv4::dsv4_copy_rewind_rings(*s, false);
            s->spec_start = -1;
            s->spec_end = -1;
            s->n_past = n;
            cut_history(*s, n);
            return 1;
        },
        "[dsv4] truncate failed; reset required: %s\n",
        "[dsv4] truncate failed with an unknown exception; reset required\n");
    // A restore that stops halfway can leave rings of two different positions, so the slot refuses
    // work until it is reset.
    if (!done) s->failed = true;
    return done;
}
