/*
 * Validates the drafter's four records in stages that build on one another. Null pointers and the
 * basic sizes come first, since later tests dereference the records and multiply their dimensions.
 * Ranges follow, then the storage of each matrix against the shape the graph will give it, and
 * finally the rotary sections. The first failed test throws, so a normal return means that all
 * stages passed.
 */
#include "runners/qwen4exp/q4e_mtp_check.h"

#include <cmath>
#include <initializer_list>
#include <stdexcept>

#include "runtime/core/runtime_state.h"
#include "runtime/memory/weight_types.h"

namespace vxg::q4e {

namespace {

// Exclusive bound: type ids 0 to 42 go on to the type helpers, others are refused before.
constexpr int kMatrixTypeEnd = 43;

[[noreturn]] void refuse(const char* what) { throw std::runtime_error(what); }

// NaN and infinity fail as well as zero and negative values.
bool positive_finite(float f) { return std::isfinite(f) && f > 0.0f; }

bool all_set(std::initializer_list<const void*> pointers) {
    for (const void* p : pointers)
        if (!p) return false;
    return true;
}

}  // namespace

// Demands equality, so surplus bytes are refused as well as missing ones. For F32 with dimensions
// 8, 4 and 2, a row takes 32 bytes and the total must be 32 * 4 * 2 = 256.
void q4e_mtp_check_matrix(int type, uint64_t bytes, int64_t ne0, int64_t ne1, int64_t ne2) {
    if (type < 0 || type >= kMatrixTypeEnd || bytes == 0 || ne0 < 1 || ne1 < 1 || ne2 < 1)
        refuse("qwen4exp MTP: invalid matrix storage");
    const int64_t row = checked_row_size(type, ne0);
    if (!weight_type_for_rows(type) || !weight_type_for_product(type) || row <= 0)
        refuse("qwen4exp MTP: unsupported matrix type or block alignment");
    uint64_t total = 0;
    // row is known to be positive here, so the unsigned cast keeps its value. Each multiplication
    // is checked because a wrapped total could equal bytes by accident.
    if (__builtin_mul_overflow(uint64_t(row), uint64_t(ne1), &total) ||
        __builtin_mul_overflow(total, uint64_t(ne2), &total))
        refuse("qwen4exp MTP: matrix storage overflow");
    if (total != bytes) refuse("qwen4exp MTP: matrix byte count does not match dimensions");
}

void q4e_mtp_check(const VXGgmlQwen4ExpMtpConfig* cp, const VXGgmlQwen4ExpAttnArgs* ap, const VXGgmlQwen4ExpFfnArgs* fp,
                   const VXGgmlQwen4ExpHeadArgs* hp) {
    if (!cp || !ap || !fp || !hp || !cp->embedding_norm || !cp->hidden_norm || !cp->input_projection || cp->H < 1 ||
        cp->n < 1 || cp->M < 1)
        refuse("qwen4exp MTP: invalid descriptors or dimensions");
    const VXGgmlQwen4ExpMtpConfig& c = *cp;
    const VXGgmlQwen4ExpAttnArgs& a = *ap;
    const VXGgmlQwen4ExpFfnArgs& f = *fp;
    const VXGgmlQwen4ExpHeadArgs& h = *hp;
    // Widened to 64 bits so that the products below are not computed in 32.
    const int64_t H = c.H, n = c.n, M = c.M, D = c.D, Hq = c.Hq, Hkv = c.Hkv;
    // Together with the earlier n < 1 test, this requires n to be at least 2.
    if (n * H > INT32_MAX || c.R < 1 || D < 1 || n == 1 || Hkv < 1 || c.rotary_width < 1 || c.rotary_width % 2 != 0 ||
        c.rotary_width > D || c.F < 1 || c.S < 1 || !positive_finite(c.eps) || !positive_finite(c.rope_base) ||
        !positive_finite(c.rope_scale) || !positive_finite(c.attention_scale) || Hq < 1 || Hq % Hkv != 0 || c.K < 1 ||
        c.K > c.E || h.vocabulary < 1 || !h.output || !a.key_cache || !a.value_cache || c.device < 0 ||
        c.device >= g_device_count.load() || c.device >= kMaxRanks)
        refuse("qwen4exp MTP: invalid descriptors or dimensions");
    if (!all_set({a.attn_norm,   a.mix_in,      a.mix_out,     a.stream_gate,     a.query_gate,
                  a.key,         a.value,       a.output,      a.q_norm,          a.k_norm,
                  f.ffn_norm,    f.mix_in,      f.mix_out,     f.stream_gate,     f.router,
                  f.expert_gate, f.expert_up,   f.expert_down, f.shared_gate_vec, f.shared_gate,
                  f.shared_up,   f.shared_down, h.head_norm,   h.mix_in,          h.mix_out}))
        refuse("qwen4exp MTP: null weight binding");
    // H and D * Hq are doubled in the shapes below. 1073741823 doubles to 2147483646, which still
    // fits int32; one more would not.
    if (H > 1073741823 || D * Hq > 1073741823 || D * Hkv > INT32_MAX)
        refuse("qwen4exp MTP: projection dimension overflow");
    const int64_t nH = n * H, E = c.E, F = c.F, S = c.S;
    // 2 * H inputs, because build_graph joins an embedding and a stream of H values each before
    // projecting.
    q4e_mtp_check_matrix(c.input_projection_type, c.input_projection_bytes, 2 * H, H);
    q4e_mtp_check_matrix(a.mix_in_type, a.mix_in_bytes, nH, M);
    q4e_mtp_check_matrix(a.mix_out_type, a.mix_out_bytes, M, nH);
    q4e_mtp_check_matrix(a.stream_gate_type, a.stream_gate_bytes, nH, n);
    q4e_mtp_check_matrix(a.query_gate_type, a.query_gate_bytes, H, 2 * D * Hq);
    q4e_mtp_check_matrix(a.key_type, a.key_bytes, H, D * Hkv);
    q4e_mtp_check_matrix(a.value_type, a.value_bytes, H, D * Hkv);
    q4e_mtp_check_matrix(a.output_type, a.output_bytes, D * Hq, H);
    // The general matrix check accepts other types too, but create knows just these two for the
    // cache.
    if (a.cache_type != 0 && a.cache_type != 1) refuse("qwen4exp MTP: KV storage must be F32 or F16");
    q4e_mtp_check_matrix(a.cache_type, a.cache_bytes, D, c.R, Hkv);
    q4e_mtp_check_matrix(f.mix_in_type, f.mix_in_bytes, nH, M);
    q4e_mtp_check_matrix(f.mix_out_type, f.mix_out_bytes, M, nH);
    q4e_mtp_check_matrix(f.stream_gate_type, f.stream_gate_bytes, nH, n);
    q4e_mtp_check_matrix(f.router_type, f.router_bytes, H, E);
    // The E experts are stacked in the third dimension, so the byte count covers them all. The
    // down matrix swaps H and F to lead back to the stream width.
    q4e_mtp_check_matrix(f.expert_gate_type, f.expert_gate_bytes, H, F, E);
    q4e_mtp_check_matrix(f.expert_up_type, f.expert_up_bytes, H, F, E);
    q4e_mtp_check_matrix(f.expert_down_type, f.expert_down_bytes, F, H, E);
    q4e_mtp_check_matrix(f.shared_gate_type, f.shared_gate_bytes, H, S);
    q4e_mtp_check_matrix(f.shared_up_type, f.shared_up_bytes, H, S);
    q4e_mtp_check_matrix(f.shared_down_type, f.shared_down_bytes, S, H);
    q4e_mtp_check_matrix(h.mix_in_type, h.mix_in_bytes, nH, M);
    q4e_mtp_check_matrix(h.mix_out_type, h.mix_out_bytes, M, nH);
    q4e_mtp_check_matrix(h.output_type, h.output_bytes, H, h.vocabulary);
    // A 64-bit sum, so large sections cannot wrap past the limit. With a rotary width of 64,
    // sections 16, 24, 24, 0 pass and 16, 24, 24, 8 fail. All zeros pass too; forward refuses them
    // only when multi-axis positions are given.
    int64_t sum = 0;
    for (int32_t s : c.rotary_sections) {
        if (s < 0) refuse("qwen4exp MTP: negative rotary section");
        sum += s;
    }
    if (sum > c.rotary_width) refuse("qwen4exp MTP: rotary sections exceed rotary width");
}

}  // namespace vxg::q4e
