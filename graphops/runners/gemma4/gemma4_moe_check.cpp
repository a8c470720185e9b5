/*
 * Checks layer records against the call's width, position and row count and reports the first
 * failure as text. moe_size_refusal has to run first, since moe_records_refusal reads the other
 * fields without looking at struct_size. The latter checks the call as a whole, then takes each
 * layer through attention_fits, block_fits and the rotary factor count. One ModelArgCheck carries
 * the message through all of them, and a failed check ends the walk at once.
 */
#include "runners/gemma4/gemma4_moe_check.h"

#include "runners/gemma4/gemma4_window_plan.h"
#include "runners/shared/model_arg_check.h"

namespace vxg_gemma4 {

namespace {

// A byte count above INT64_MAX becomes -1 instead of wrapping to some other signed value.
vxg::LayerWeight tuple(const void* p, int type, int64_t ne0, int64_t ne1, uint64_t bytes) {
    return {p, type, ne0, ne1, bytes > uint64_t(INT64_MAX) ? -1 : int64_t(bytes)};
}

// An expert tuple [ne0, ne1, experts] is checked as one matrix of ne1 x experts rows.
vxg::LayerWeight experts(const void* p, int type, int64_t ne0, int64_t ne1, uint64_t bytes, int64_t n) {
    // Dividing first shows whether ne1 * n would overflow, without computing it. 8 rows and 4
    // experts give 32; a count below 1 or too large a product gives -1.
    const int64_t rows = ne1 >= 1 && n >= 1 && ne1 <= INT64_MAX / n ? ne1 * n : -1;
    return tuple(p, type, ne0, rows, bytes);
}

// The head counts and cache capacity are checked before the widths and cache sizes that are built
// from them.
bool attention_fits(vxg::ModelArgCheck& c, const MoeDesc& d, int l, const MoeCheck& mc, int heads) {
    const std::string at = "layer " + std::to_string(l);
    const int hd = d.head_dim;
    if (!c.require(hd >= 1 && d.n_kv_heads >= 1, at + " has no valid head geometry.") ||
        !c.heads(l, heads, d.n_kv_heads) || !c.require(d.kv_rows >= 1, at + " has a cache capacity below 1.") ||
        !c.require(!d.is_swa || d.swa_window >= 1, at + " has a sliding window below 1."))
        return false;
    // One past the last row written, in 64 bits so that the sum cannot wrap: position 5 with 3
    // rows gives 8, and the message names position 7.
    const int64_t end = int64_t(mc.position) + mc.rows;
    // A global cache needs a row for every position up to end. Sliding layers are exempt and may
    // hold fewer.
    if (!c.require(d.is_swa || d.kv_rows >= end, at + " has a global cache of " + std::to_string(d.kv_rows) +
                                                     " rows, too short for position " +
                                                     std::to_string(end - 1) + "."))
        return false;
    // Rotation works on pairs inside one head: with head_dim 64, counts of 64 and 32 pass, 33 and
    // 66 do not.
    if (!c.require(d.n_rot >= 2 && d.n_rot <= hd && d.n_rot % 2 == 0, at + " has an invalid rotary dimension count."))
        return false;
    // A layer with a shared cache projects no keys of its own, so it may lack the key norm.
    if (!c.require(d.attn_norm && d.attn_q_norm && d.attn_post_norm && (d.kv_shared || d.attn_k_norm),
                   at + " attention norm weight is missing."))
        return false;
    int64_t bytes = 0;
    if (!c.cache("key cache", l, d.k_cache, d.kv_type, hd, d.kv_rows, d.n_kv_heads, bytes) ||
        !c.cache("value cache", l, d.v_cache, d.kv_type, hd, d.kv_rows, d.n_kv_heads, bytes))
        return false;
    // With head_dim 16, 4 query heads and 2 key/value heads, qw is 64 and kvw 32, so a fused
    // projection has 64 + 2 * 32 = 128 rows.
    const int64_t e = mc.n_embd, qw = int64_t(hd) * heads, kvw = int64_t(hd) * d.n_kv_heads;
    const vxg::LayerWeight wq = tuple(d.wq, d.wq_type, d.wq_ne0, d.wq_ne1, d.wq_bytes);
    if (d.kv_shared) {
        // Only the query rows are used; a fused projection's first rows are the queries.
        if (!c.weight("wq", l, wq, e, d.wq_ne1 == qw + 2 * kvw ? qw + 2 * kvw : qw)) return false;
    } else if (d.separate_kv) {
        if (!c.weight("wq", l, wq, e, qw) ||
            !c.weight("wk", l, tuple(d.wk, d.wk_type, d.wk_ne0, d.wk_ne1, d.wk_bytes), e, kvw) ||
            !c.weight("wv", l, tuple(d.wv, d.wv_type, d.wv_ne0, d.wv_ne1, d.wv_bytes), e, kvw))
            return false;
    } else if (!c.weight("wq", l, wq, e, qw + 2 * kvw)) {
        // What remains is a layer with its own cache and one fused matrix, which must hold
        // queries, keys and values together.
        return false;
    }
    // The output projection runs the other way, from the joined query heads back to the hidden
    // width.
    return c.weight("wo", l, tuple(d.wo, d.wo_type, d.wo_ne0, d.wo_ne1, d.wo_bytes), qw, e);
}

bool block_fits(vxg::ModelArgCheck& c, const MoeDesc& d, int l, const MoeCheck& mc) {
    const std::string at = "layer " + std::to_string(l);
    const int64_t e = mc.n_embd;
    // The expert counts are checked in this group because n later serves as a divisor.
    if (!c.require(d.ffn_norm && d.ffn_post_norm_1 && d.ffn_norm_2 && d.ffn_post_norm_2 && d.ffn_post_norm,
                   at + " feed-forward norm weight is missing.") ||
        !c.require(d.ffn_gate_inp != nullptr, at + " router weight is missing.") ||
        !c.experts(l, d.n_expert, d.n_expert_used))
        return false;
    // Both matrices hold gate and up rows together, so their row counts must be even, and the
    // matching down matrix takes half as many inputs.
    const int64_t f2 = d.ffn_gate_up_ne1, x2 = d.ffn_gate_up_exps_ne1;
    if (!c.require(f2 >= 2 && f2 % 2 == 0, at + " ffn_gate_up has an odd row count.") ||
        !c.weight("ffn_gate_up", l,
                  tuple(d.ffn_gate_up, d.ffn_gate_up_type, d.ffn_gate_up_ne0, f2, d.ffn_gate_up_bytes), e, f2) ||
        !c.weight("ffn_down", l, tuple(d.ffn_down, d.ffn_down_type, d.ffn_down_ne0, d.ffn_down_ne1, d.ffn_down_bytes),
                  f2 / 2, e))
        return false;
    const int64_t n = d.n_expert;
    // The rows of every expert together must be countable before they are compared.
    if (!c.require(x2 >= 2 && x2 % 2 == 0, at + " ffn_gate_up_exps has an odd row count.") ||
        !c.require(x2 <= INT64_MAX / n, at + " ffn_gate_up_exps has more rows than its experts can hold.") ||
        !c.weight("ffn_gate_up_exps", l,
                  experts(d.ffn_gate_up_exps, d.ffn_gate_up_exps_type, d.ffn_gate_up_exps_ne0, x2,
                          d.ffn_gate_up_exps_bytes, n),
                  e, x2 * n) ||
        !c.require(d.ffn_down_exps_ne1 == e, at + " ffn_down_exps rows differ from the hidden width.") ||
        !c.weight("ffn_down_exps", l,
                  experts(d.ffn_down_exps, d.ffn_down_exps_type, d.ffn_down_exps_ne0, d.ffn_down_exps_ne1,
                          d.ffn_down_exps_bytes, n),
                  x2 / 2, e * n))
        return false;
    return true;
}

}  // namespace

std::string moe_size_refusal(const MoeDesc* records, int n, const char* label) {
    for (int l = 0; l < n; ++l)
        if (records[l].struct_size != kMoeLayerDescBytes)
            return std::string(label) + ": descriptor size mismatch (C#/native struct layout drift).";
    return {};
}

// Needs at least one record, as records[0] is read without a test of n. The result is empty when
// no requirement failed.
std::string moe_records_refusal(const MoeDesc* records, int n, const MoeCheck& mc) {
    vxg::ModelArgCheck c(mc.label);
    if (!c.require(mc.position >= 0, "negative position.") ||
        !c.require(int64_t(mc.position) + mc.rows - 1 <= mc.last_position,
                   "the rows end past the largest position.") ||
        !c.require(mc.n_embd >= 1, "hidden width below 1."))
        return c.refusal();
    const MoeDesc& first = records[0];
    // Only the first record's epsilon is checked. Written as a "greater than" test, it refuses NaN
    // as well.
    if (!c.require(first.eps > 0.0f, "the norm epsilon is not positive.")) return c.refusal();
    const MoeDesc* freqs = nullptr;
    // Finds the first record that carries frequency factors; with first_heads set, these are the
    // ones every layer is measured against.
    for (int l = 0; l < n && !freqs; ++l)
        if (records[l].rope_freqs && records[l].n_rope_freqs > 0) freqs = &records[l];
    for (int l = 0; l < n; ++l) {
        const MoeDesc& d = records[l];
        const int heads = mc.first_heads ? first.n_heads : d.n_heads;
        if (!c.require(d.kv_type == first.kv_type, "layer " + std::to_string(l) + " cache type differs from the first layer's.") ||
            !attention_fits(c, d, l, mc, heads) || !block_fits(c, d, l, mc))
            return c.refusal();
        const MoeDesc* f = mc.first_heads ? freqs : (d.rope_freqs && d.n_rope_freqs > 0 ? &d : nullptr);
        // One factor serves one rotary pair, so n_rot 64 needs 32 factors. Sliding layers and
        // layers without factors pass.
        if (!c.require(d.is_swa || !f || f->n_rope_freqs >= d.n_rot / 2,
                       "layer " + std::to_string(l) + " has fewer frequency factors than rotary pairs."))
            return c.refusal();
    }
    return c.refusal();
}

}  // namespace vxg_gemma4
