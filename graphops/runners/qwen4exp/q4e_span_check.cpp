/*
 * Checks a token span's sizes and weight records before a graph is built from them. Both checks
 * return an empty string on success and a message otherwise, which validate_on_rank() reports as
 * the call's error. They count on validate() having run first, so that the layer range is not
 * empty and the per-layer arrays exist. Sizes are tested before storage, because the expected
 * storage is computed from the sizes.
 */
#include "runners/qwen4exp/q4e_span_check.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "ggml.h"
#include "runners/qwen4exp/q4e_block_check.h"

namespace vxg::q4e {

namespace {

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

}  // namespace

std::string q4e_span_geometry_error(const Q4eSpanCall& c, bool has_attn, bool ple_applies, bool sliced) {
    // Multiplied in 64 bits so the limit below can catch it: H = n = 46341 gives 2147488281, just
    // over the 32-bit maximum.
    const int64_t hn = int64_t(c.H) * c.n;
    bool has_gdn = false;
    for (int l = c.first; l < c.end; ++l) has_gdn = has_gdn || c.kinds[l] != 0;
    bool ok = c.M >= 1 && hn <= std::numeric_limits<int32_t>::max() && std::isfinite(c.eps) && c.K >= 1 &&
              c.E >= c.K && c.F >= 1 && c.S >= 1;
    // The order matters: Hk >= 1 is tested before Hv % Hk, so there is no division by zero. C >= 2
    // guarantees at least one row of conv state. Hk = 4 accepts Hv = 8 but not 6.
    if (has_gdn)
        ok = ok && c.Dk >= 1 && c.Dv == c.Dk && c.Hk >= 1 && c.Hv >= c.Hk && c.Hv % c.Hk == 0 && c.C >= 2 &&
             q4e_gdn_sizes_fit(c.C, c.Dk, c.Dv, c.Hk, c.Hv);
    if (has_attn) {
        ok = ok && c.D >= 1 && c.Hkv >= 1 && c.Hq >= c.Hkv && c.Hq % c.Hkv == 0 && c.rotary_width >= 0 &&
             c.rotary_width <= c.D && c.rotary_width % 2 == 0 && std::isfinite(c.rope_base) &&
             std::isfinite(c.rope_scale) && std::isfinite(c.attention_scale);
        if (c.positions && c.sections) {
            // The multi-axis rotary divides by the section sum.
            int64_t sum = 0;
            for (int i = 0; i < 4; ++i) {
                ok = ok && c.sections[i] >= 0;
                sum += c.sections[i];
            }
            // Zero sections are allowed one by one, but not all four at once.
            ok = ok && sum >= 1;
        }
    }
    if (!ok) return "invalid geometry.";
    for (int l = c.first; l < c.end; ++l) {
        const bool layer_ok =
            q4e_ffn_weights_ok(c.ffn[l], c.H, c.n, c.M, c.E, c.F, c.S, sliced) &&
            (c.kinds[l] == 0 ? q4e_attn_weights_ok(c.attn[l], c.H, c.n, c.M, c.D, c.Hq, c.Hkv, c.R)
                             : q4e_gdn_weights_ok(c.gdn[l], c.H, c.n, c.M, c.Dv, c.Hk, c.Dk, c.Hv));
        if (!layer_ok) return "invalid weight storage.";
    }
    if (c.head && !q4e_head_weights_ok(*c.head, c.H, c.n, c.M)) return "invalid weight storage.";
    if (ple_applies && !q4e_ple_weights_ok(*c.ple, c.H, c.n)) return "invalid weight storage.";
    return {};
}

std::string q4e_span_qsa_error(const Q4eSpanCall& c) {
    // The history must hold exactly one position per visible row, and the new rows must fit after
    // start: visible_end = 10 with T = 4 allows start up to 6.
    if (c.visible_end < c.T || c.visible_end < 1 || !c.history || c.start < 0 || c.history_len != c.visible_end ||
        c.visible_end - c.T < c.start)
        return "qwen4exp QSA: incomplete position history";
    for (int l = c.first; l < c.end; ++l) {
        const VXGgmlQwen4ExpQsaArgs& q = c.qsa[l];
        // Zero marks a layer without an index; a negative size goes on and is refused as a bad
        // descriptor.
        if (q.block_size == 0) continue;
        const bool descriptor_ok =
            q.block_size >= 1 && q.block_size <= 64 && c.kinds[l] == 0 && q.selected_count >= 1 &&
            q.selected_count <= std::numeric_limits<int32_t>::max() - q.block_size &&
            q.index_width >= c.rotary_width && q.index_width <= 4096 && positive_finite(c.rope_base) &&
            positive_finite(c.rope_scale) && positive_finite(c.eps) && c.rotary_width >= 1 && q.index_heads >= 1 &&
            q.index_heads <= 1024 && q.index_key && q.index_query && q.index_key_norm && q.index_query_norm &&
            q.index_cache && (q.index_cache_type == 0 || q.index_cache_type == 1);
        if (!descriptor_ok) return "qwen4exp QSA: invalid descriptor";
        // The cache size must match exactly, since build() lays a tensor of index_width by R over
        // it: F16 with width 128 and R = 1024 needs 256 * 1024 = 262144 bytes.
        const ggml_type ct = q.index_cache_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        if (q.index_key_type > 42 || q.index_query_type > 42 ||
            !q4e_weight_ok(q.index_key, q.index_key_type, q.index_key_bytes, c.H, q.index_width) ||
            !q4e_weight_ok(q.index_query, q.index_query_type, q.index_query_bytes, c.H,
                           int64_t(q.index_heads) * q.index_width) ||
            q.index_cache_bytes != ggml_row_size(ct, q.index_width) * uint64_t(c.R))
            return "qwen4exp QSA: invalid storage size/type";
        int64_t sum = 0;
        for (int s : q.rotary_sections) {
            if (s < 0) return "qwen4exp QSA: negative rotary section";
            sum += s;
        }
        // The sections may cover less than the rotary width but not more: with width 64, a sum of
        // 48 passes and 65 fails.
        if (c.rotary_width % 2 != 0 || sum == 0 || sum > c.rotary_width) return "qwen4exp QSA: invalid rotary sections";
    }
    return {};
}

}  // namespace vxg::q4e
