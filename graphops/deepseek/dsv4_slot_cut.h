#pragma once
// How far back a slot can be moved: the rewind of a speculative step and the V4.1
// truncation, decided from the slot's bookkeeping before anything changes.

#include <cstdint>

#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_slot.h"

namespace vxg_dsv4 {

// Deepest V4 rewind the rings still hold: a block reads up to ratio - 1 earlier
// positions from compressor rings of draft_block + ratio rows, so with a compressed
// layer only draft_block + 1 positions can be discarded; without one the raw ring
// limits it to ring_rows - sliding_window + 1.
int64_t dsv4_v4_rewind_depth(const dsv4_model& m);

// Whether Rewind may move the healthy active slot s back to n.
bool dsv4_rewind_allowed(const dsv4_model& m, const dsv4_slot& s, int64_t n);

enum class truncate_step {
    refuse,
    keep,             // n is the slot's position: nothing to do
    reset,            // n = 0
    within_rings,     // the rings still hold everything after n
    from_checkpoint,  // the saved rings do, once restored
};

// What Truncate does to s for n (V4.1; the caller has checked the slot is healthy).
truncate_step dsv4_truncate_step(const dsv4_model& m, const dsv4_slot& s, int64_t n);

}  // namespace vxg_dsv4
