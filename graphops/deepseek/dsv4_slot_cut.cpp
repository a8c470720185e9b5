/*
 * Decides from positions and limits alone whether a slot can move back, and changes nothing. V4
 * compares the distance with a fixed depth, while V4.1 accepts a rewind only inside the last
 * speculative window and has a separate, aligned truncation.
 */
#include "deepseek/dsv4_slot_cut.h"

namespace vxg_dsv4 {

int64_t dsv4_v4_rewind_depth(const dsv4_model& m) {
    for (int l = 0; l < m.n_layer; ++l)
        if (dsv4_layer_owns_comp_cache(m, l)) return m.draft_block + 1;
    return m.ring_rows - m.sliding_window + 1;
}

bool dsv4_rewind_allowed(const dsv4_model& m, const dsv4_slot& s, int64_t n) {
    if (n < 0 || s.failed || n > s.n_past) return false;
    if (!m.is_v41) return s.n_past - n <= dsv4_v4_rewind_depth(m);
    if (!m.has_dspark || m.draft_block < 1) return false;
    // With draft_block 4 and the window [16, 21), n may be 17 to 21; 16 itself is refused.
    return s.spec_start >= 0 && s.spec_end > s.spec_start && m.rewind_window >= m.draft_block && s.spec_start < n &&
           n <= s.n_past && s.n_past <= s.spec_end && s.spec_end - s.spec_start <= m.draft_block + 1;
}

truncate_step dsv4_truncate_step(const dsv4_model& m, const dsv4_slot& s, int64_t n) {
    if (!m.is_v41 || s.failed || n < 0 || n > s.n_past || m.truncate_align <= 0) return truncate_step::refuse;
    if (n == s.n_past) return truncate_step::keep;
    if (n == 0) return truncate_step::reset;
    if (n % m.truncate_align != 0) return truncate_step::refuse;
    if (s.n_past - n > m.rewind_window) {
        const int64_t c = m.rewind_checkpoint ? s.checkpoint_pos : -1;
        // With a rewind window of 249 and n = 40, a checkpoint at 200 is 160 positions away and
        // serves; one at 295 is 255 away and does not.
        return c >= n && c - n <= m.rewind_window ? truncate_step::from_checkpoint : truncate_step::refuse;
    }
    return truncate_step::within_rings;
}

}  // namespace vxg_dsv4
