/*
 * Compares the pointers, types and byte counts of feed-forward, GDN, attention, head and PLE
 * records with the sizes that their geometry implies, without reading any weight data. The record
 * checks pass their matrices through q4e_weight_ok, and most share mixer_ok for the norm and the
 * mix_in/mix_out pair. Vectors that come without a byte count are tested only for being set.
 * Products that could leave 64 bits go through checked_product before their result is used. The
 * answer is a plain bool, so naming the error is left to the caller.
 */
#include "runners/qwen4exp/q4e_block_check.h"

#include <cstdint>

#include "ggml.h"
#include "runners/shared/layer_call.h"
#include "runtime/memory/span_math.h"

namespace vxg::q4e {

bool q4e_weight_ok(const void* data, int type, uint64_t bytes, int64_t ne0, int64_t rows, int64_t experts) {
    // Dividing the limit by experts keeps rows * experts at or below 2^40, so the products below
    // cannot overflow. The experts < 1 test must come first because experts is the divisor.
    if (ne0 < 1 || rows < 1 || experts < 1 || rows > (int64_t(1) << 40) / experts) return false;
    if (!layer_weight_fits(LayerWeight{data, type, ne0, rows * experts, static_cast<int64_t>(bytes)}, ne0,
                           rows * experts))
        return false;
    // Equality, not a minimum: an F32 matrix with ne0 = 32, 6 rows and 4 experts must have exactly
    // 128 * 24 = 3072 bytes.
    return bytes == ggml_row_size(ggml_type(type), ne0) * static_cast<uint64_t>(rows * experts);
}

namespace {

// The two matrices have swapped shapes: mix_in has M rows of hn values and mix_out has hn rows of
// M.
bool mixer_ok(const void* norm, const void* mix_in, int mix_in_type, uint64_t mix_in_bytes, const void* mix_out,
              int mix_out_type, uint64_t mix_out_bytes, int64_t hn, int64_t M) {
    return norm && q4e_weight_ok(mix_in, mix_in_type, mix_in_bytes, hn, M) &&
           q4e_weight_ok(mix_out, mix_out_type, mix_out_bytes, M, hn);
}

}  // namespace

bool q4e_ffn_weights_ok(const VXGgmlQwen4ExpFfnArgs& a, int64_t H, int64_t n, int64_t M, int64_t E, int64_t F,
                        int64_t S, bool sliced) {
    const int64_t hn = H * n;
    if (!mixer_ok(a.ffn_norm, a.mix_in, a.mix_in_type, a.mix_in_bytes, a.mix_out, a.mix_out_type, a.mix_out_bytes,
                  hn, M) ||
        !a.shared_gate_vec || !q4e_weight_ok(a.stream_gate, a.stream_gate_type, a.stream_gate_bytes, hn, n) ||
        !q4e_weight_ok(a.router, a.router_type, a.router_bytes, H, E))
        return false;
    // The router and stream gate are held to the full geometry even when sliced; only the six
    // matrices below are skipped.
    if (sliced) return true;
    return q4e_weight_ok(a.expert_gate, a.expert_gate_type, a.expert_gate_bytes, H, F, E) &&
           q4e_weight_ok(a.expert_up, a.expert_up_type, a.expert_up_bytes, H, F, E) &&
           q4e_weight_ok(a.expert_down, a.expert_down_type, a.expert_down_bytes, F, H, E) &&
           q4e_weight_ok(a.shared_gate, a.shared_gate_type, a.shared_gate_bytes, H, S) &&
           q4e_weight_ok(a.shared_up, a.shared_up_type, a.shared_up_bytes, H, S) &&
           q4e_weight_ok(a.shared_down, a.shared_down_type, a.shared_down_bytes, S, H);
}

// Each sum or product is proven before the next uses it. With all four sizes at INT32_MAX, keys is
// just under 2^63 and values just under 2^62; both fit, but their sum does not, and the
// subtraction form of the test catches that without overflowing.
bool q4e_gdn_sizes_fit(int64_t C, int64_t Dk, int64_t Dv, int64_t Hk, int64_t Hv) {
    int64_t keys = 0, values = 0, conv = 0, state = 0;
    return C >= 1 && checked_product({2, Hk, Dk}, keys) && checked_product({Hv, Dv}, values) &&
           keys <= INT64_MAX - values && checked_product({4, C, keys + values}, conv) &&
           checked_product({4, Dv, Dv, Hv}, state);
}

bool q4e_gdn_weights_ok(const VXGgmlQwen4ExpGdnArgs& a, int64_t H, int64_t n, int64_t M, int64_t Dv, int64_t Hk,
                        int64_t Dk, int64_t Hv) {
    // C is not known here, so 1 stands in for it; this is enough to make the channels sum below
    // safe to compute. A caller with a real C has to check the convolution sizes itself.
    if (!q4e_gdn_sizes_fit(1, Dk, Dv, Hk, Hv)) return false;
    const int64_t hn = H * n, channels = 2 * Hk * Dk + Hv * Dv;
    return mixer_ok(a.gdn_norm, a.mix_in, a.mix_in_type, a.mix_in_bytes, a.mix_out, a.mix_out_type,
                    a.mix_out_bytes, hn, M) &&
           a.conv_weight && a.dt_bias && a.decay && a.out_norm && a.conv_state && a.delta_state &&
           q4e_weight_ok(a.stream_gate, a.stream_gate_type, a.stream_gate_bytes, hn, n) &&
           q4e_weight_ok(a.qkv, a.qkv_type, a.qkv_bytes, H, channels) &&
           q4e_weight_ok(a.z, a.z_type, a.z_bytes, H, Hv * Dv) && q4e_weight_ok(a.beta, a.beta_type, a.beta_bytes, H, Hv) &&
           q4e_weight_ok(a.alpha, a.alpha_type, a.alpha_bytes, H, Hv) &&
           q4e_weight_ok(a.out_proj, a.out_proj_type, a.out_proj_bytes, Hv * Dv, H);
}

bool q4e_attn_weights_ok(const VXGgmlQwen4ExpAttnArgs& a, int64_t H, int64_t n, int64_t M, int64_t D, int64_t Hq,
                         int64_t Hkv, int64_t R) {
    const int64_t hn = H * n;
    // 0 selects F32 cache rows and 1 selects F16.
    if (a.cache_type != 0 && a.cache_type != 1) return false;
    const ggml_type ct = a.cache_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // Each cache holds Hkv blocks of R rows of D values, counted in 64 bits.
    int64_t cache = 0;
    if (D < 1 || !checked_product({int64_t(ggml_row_size(ct, D)), R, Hkv}, cache)) return false;
    // cache_bytes is one count that holds for the key and the value cache alike. F16 with D = 8, R
    // = 16 and Hkv = 2 gives 16 * 16 * 2 = 512 bytes for each.
    return mixer_ok(a.attn_norm, a.mix_in, a.mix_in_type, a.mix_in_bytes, a.mix_out, a.mix_out_type,
                    a.mix_out_bytes, hn, M) &&
           a.q_norm && a.k_norm && a.key_cache && a.value_cache &&
           a.cache_bytes == uint64_t(cache) &&
           q4e_weight_ok(a.stream_gate, a.stream_gate_type, a.stream_gate_bytes, hn, n) &&
           q4e_weight_ok(a.query_gate, a.query_gate_type, a.query_gate_bytes, H, 2 * Hq * D) &&
           q4e_weight_ok(a.key, a.key_type, a.key_bytes, H, Hkv * D) &&
           q4e_weight_ok(a.value, a.value_type, a.value_bytes, H, Hkv * D) &&
           q4e_weight_ok(a.output, a.output_type, a.output_bytes, Hq * D, H);
}

bool q4e_head_weights_ok(const VXGgmlQwen4ExpHeadArgs& a, int64_t H, int64_t n, int64_t M) {
    return mixer_ok(a.head_norm, a.mix_in, a.mix_in_type, a.mix_in_bytes, a.mix_out, a.mix_out_type,
                    a.mix_out_bytes, H * n, M) &&
           a.vocabulary >= 1 && q4e_weight_ok(a.output, a.output_type, a.output_bytes, H, a.vocabulary);
}

bool q4e_ple_weights_ok(const VXGgmlQwen4ExpPleArgs& a, int64_t H, int64_t n) {
    // The state has gap * (taps - 1) rows: 3 taps with gap 2 need 4, while one tap or a zero gap
    // needs none, and then a null state is accepted.
    const bool needs_state = a.taps > 1 && a.gap > 0;
    // The taps weight [n x H, taps] and the state's gap x (taps - 1) rows of n x H in bytes.
    int64_t taps_bytes = 0, state_bytes = 0;
    if (a.taps < 1 || a.gap < 0 || !checked_product({4, n, H, a.taps}, taps_bytes) ||
        !checked_product({4, n, H, a.gap, int64_t(a.taps) - 1}, state_bytes))
        return false;
    return a.norm_a && a.norm_b && a.norm_c && a.taps_weight &&
           (!needs_state || a.state) && q4e_weight_ok(a.projection, a.projection_type, a.projection_bytes, H, H * n) &&
           q4e_weight_ok(a.value, a.value_type, a.value_bytes, H, H);
}

}  // namespace vxg::q4e
