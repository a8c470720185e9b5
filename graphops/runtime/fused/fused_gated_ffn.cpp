/*
 * Validates the norm, gate_up and down weights of a gated feed-forward block and then binds them
 * to a FusedCall. The check has to come first, since the binding step tests nothing itself; the
 * first mismatch is reported with the caller's own sentence from GatedFfnWords.
 */
#include "runtime/fused/fused_gated_ffn.h"

#include "runtime/core/entry.h"

namespace vxg {

bool check_gated_ffn(const GatedFfnWords& w, const GatedFfnShape& s, bool same_shape, int64_t hidden) {
    if (!s.norm || s.norm_count < 1) return fail(w.norm);
    if (!weight_desc_set(s.gate_up)) return fail(w.gate_up);
    if (!weight_desc_set(s.down)) return fail(w.down);
    if (!same_shape) return fail(w.shape);
    if (s.norm_count != hidden) return fail(w.norm_count);
    if (s.gate_up.ne0 != hidden) return fail(w.gate_up_ne0);
    // All 64 bits: a half_dim whose double only matches in the low word would mis-size the views.
    if (s.half_dim < 1 || s.half_dim > INT64_MAX / 2 || s.gate_up.ne1 != 2 * s.half_dim) return fail(w.gate_up_ne1);
    // With hidden 512 and half_dim 1024, gate_up must be 512 by 2048 and down 1024 by 512.
    if (s.down.ne0 != s.half_dim || s.down.ne1 != hidden) return fail(w.down_shape);
    if (!weight_desc_usable(s.gate_up) || !weight_desc_usable(s.down)) return fail(w.weight_type);
    return true;
}

GatedFfnWeights bind_gated_ffn(FusedCall& call, const GatedFfnShape& s, const char* message) {
    GatedFfnWeights w;
    w.norm = call.bind_vector(s.norm, s.norm_count, message);
    w.gate_up = call.bind_weight(s.gate_up, message);
    w.down = call.bind_weight(s.down, message);
    return w;
}

}  // namespace vxg
