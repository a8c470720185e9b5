/*
 * Decides, before any graph is built, whether a set of layer records and an optional output head
 * can be run, and answers with an empty string or the refusal text. The layer path checks the
 * block's own numbers first, then takes the layers in order, attention before feed-forward, and
 * stops at the first failure. One ModelArgCheck per call carries the refusal through the helpers,
 * whose bool results only say whether to go on. The two factor functions pick the record that
 * supplies the rotary factors and work out how many of them are read; the latter expects records
 * that have passed the check.
 */
#include "runners/diffusion/diffusion_check.h"

#include <climits>

#include "runners/shared/model_arg_check.h"
#include "runners/shared/rope_factors.h"

namespace vxg_diffusion {

namespace {

using Desc = VXGgmlDiffusionLayerDesc;

// Room for the position count and its rounding to 256 columns.
constexpr int64_t kMaxVisible = INT_MAX - 256;

vxg::LayerWeight tuple(const void* p, int type, int64_t ne0, int64_t ne1, int64_t bytes) {
    return {p, type, ne0, ne1, bytes};
}

// An expert tuple [ne0, ne1, experts] is checked as one matrix of ne1 x experts rows.
vxg::LayerWeight experts(const void* p, int type, int64_t ne0, int64_t ne1, int64_t bytes, int64_t n) {
    // The tests on ne1 and n come before the division and the product, so n is never a zero
    // divisor and the product cannot overflow. With ne1 = 32 and n = 4 the result is 128 rows; a
    // count that cannot be formed becomes -1.
    const int64_t rows = ne1 >= 1 && n >= 1 && ne1 <= INT64_MAX / n ? ne1 * n : -1;
    return tuple(p, type, ne0, rows, bytes);
}

bool attention_fits(vxg::ModelArgCheck& c, const Desc& d, int l, const BlockArgs& a, const Desc* freqs) {
    const std::string at = "layer " + std::to_string(l);
    const int64_t e = a.n_embd, hd = d.head_dim;
    // The terms short-circuit, so the order matters: head_dim is known to be positive before n_rot
    // is compared with it. The caches are required only when n_past is at least 1.
    if (!c.require(hd >= 1, at + " has no valid head geometry.") || !c.heads(l, d.n_heads, d.n_kv_heads) ||
        !c.require(!d.is_swa || d.swa_window >= 1, at + " has a sliding window below 1.") ||
        !c.require(d.n_rot >= 2 && d.n_rot <= hd && d.n_rot % 2 == 0, at + " has an invalid rotary dimension count.") ||
        !c.require(d.attn_norm && d.attn_q_norm && d.attn_k_norm && d.attn_post_norm,
                   at + " attention norm weight is missing.") ||
        !c.require(a.n_past < 1 || (d.k_cache && d.v_cache), at + " prefix key/value cache is missing."))
        return false;
    // Sliding layers do not read the shared factors, so they are exempt. A layer with n_rot = 16
    // needs 8 factors, and a count of 7 is refused.
    if (!c.require(d.is_swa || !freqs || freqs->n_rope_freqs >= d.n_rot / 2,
                   at + " has fewer frequency factors than rotary pairs."))
        return false;
    // hd is 64-bit, so both products are formed in 64 bits even though the record's counts are
    // narrower.
    const int64_t qw = hd * d.n_heads, kvw = hd * d.n_kv_heads;
    return c.weight("wq", l, tuple(d.wq, d.wq_type, d.wq_ne0, d.wq_ne1, d.wq_bytes), e, qw) &&
           c.weight("wk", l, tuple(d.wk, d.wk_type, d.wk_ne0, d.wk_ne1, d.wk_bytes), e, kvw) &&
           (!d.has_wv || c.weight("wv", l, tuple(d.wv, d.wv_type, d.wv_ne0, d.wv_ne1, d.wv_bytes), e, kvw)) &&
           c.weight("wo", l, tuple(d.wo, d.wo_type, d.wo_ne0, d.wo_ne1, d.wo_bytes), qw, e);
}

// The gate's own row count f sets the dense feed-forward width that ffn_up and ffn_down then have
// to match. The expert counts are checked in the first condition because n is a divisor further
// down.
bool block_fits(vxg::ModelArgCheck& c, const Desc& d, int l, const BlockArgs& a) {
    const std::string at = "layer " + std::to_string(l);
    const int64_t e = a.n_embd, f = d.ffn_gate_ne1, n = d.n_expert;
    if (!c.require(d.ffn_norm && d.ffn_post_norm_1 && d.ffn_pre_norm_2 && d.ffn_post_norm_2 && d.ffn_post_norm,
                   at + " feed-forward norm weight is missing.") ||
        !c.require(d.ffn_gate_inp != nullptr, at + " router weight is missing.") ||
        !c.experts(l, d.n_expert, d.n_expert_used) ||
        !c.weight("ffn_gate", l, tuple(d.ffn_gate, d.ffn_gate_type, d.ffn_gate_ne0, f, d.ffn_gate_bytes), e, f) ||
        !c.weight("ffn_up", l, tuple(d.ffn_up, d.ffn_up_type, d.ffn_up_ne0, d.ffn_up_ne1, d.ffn_up_bytes), e, f) ||
        !c.weight("ffn_down", l, tuple(d.ffn_down, d.ffn_down_type, d.ffn_down_ne0, d.ffn_down_ne1, d.ffn_down_bytes),
                  f, e))
        return false;
    // x2 counts gate and up rows together, so ffn_down_exps takes rows of x2 / 2. With x2 = 32 and
    // 4 experts that is 128 rows in and a down width of 16; an odd 31 would halve to 15 and lose a
    // row.
    const int64_t x2 = d.ffn_gate_up_exps_ne1;
    // The rows of every expert together must be countable before they are compared.
    return c.require(x2 >= 2 && x2 % 2 == 0, at + " ffn_gate_up_exps has an odd row count.") &&
           c.require(x2 <= INT64_MAX / n, at + " ffn_gate_up_exps has more rows than its experts can hold.") &&
           c.weight("ffn_gate_up_exps", l,
                    experts(d.ffn_gate_up_exps, d.ffn_gate_up_exps_type, d.ffn_gate_up_exps_ne0, x2,
                            d.ffn_gate_up_exps_bytes, n),
                    e, x2 * n) &&
           c.require(d.ffn_down_exps_ne1 == e, at + " ffn_down_exps rows differ from the hidden width.") &&
           c.weight("ffn_down_exps", l,
                    experts(d.ffn_down_exps, d.ffn_down_exps_type, d.ffn_down_exps_ne0, d.ffn_down_exps_ne1,
                            d.ffn_down_exps_bytes, n),
                    x2 / 2, e * n);
}

}  // namespace

// Sliding layers are not skipped, so the record returned may belong to one. The pointer refers
// into the caller's array.
const Desc* shared_freqs(const Desc* records, int n) {
    for (int l = 0; l < n; ++l)
        if (records[l].rope_freqs && records[l].n_rope_freqs >= 1) return &records[l];
    return nullptr;
}

// Sliding layers report 0 pairs and the others n_rot / 2, so n_rot values of 8 and 64 report 4 and
// 32.
int freqs_read(const Desc* records, int n, const Desc* freqs) {
    if (!freqs) return 0;
    return vxg::rope_factors_read(freqs->n_rope_freqs, n,
                                  [&](int l) { return records[l].is_swa ? 0 : records[l].n_rot / 2; });
}

// Needs n of at least 1, since records[0] is read before the loop. Only that record's epsilon is
// checked, which suffices for the model decode because it applies layer 0's epsilon to every
// layer.
std::string layers_refusal(const Desc* records, int n, const BlockArgs& a, const Desc* freqs) {
    vxg::ModelArgCheck c(a.label);
    if (!c.require(a.n_embd >= 1, "hidden width below 1.") || !c.require(a.n_tokens >= 1, "block rows below 1.") ||
        !c.require(a.n_past >= 0, "negative prefix length.") ||
        !c.require(int64_t(a.n_past) + a.n_tokens <= kMaxVisible, "the block ends past the largest position.") ||
        !c.require(records[0].eps > 0.0f, "the norm epsilon is not positive."))
        return c.refusal();
    for (int l = 0; l < n; ++l)
        if (!attention_fits(c, records[l], l, a, freqs) || !block_fits(c, records[l], l, a)) break;
    return c.refusal();
}

// The chain is used for its short-circuit alone; its value is dropped and the refusal is read from
// c. n_vocab may be smaller than the weight's row count, yet the weight is checked over all its
// rows.
std::string head_refusal(const HeadArgs& h) {
    vxg::ModelArgCheck c(h.label);
    c.require(h.n_rows >= 1, "n_rows below 1.") && c.require(h.n_vocab >= 1, "n_vocab below 1.") &&
        c.require(h.n_embd == h.output.ne0, "n_embd (" + std::to_string(h.n_embd) +
                                                ") differs from the output weight's row length (" +
                                                std::to_string(h.output.ne0) + ").") &&
        c.require(h.n_vocab <= h.output.ne1, "n_vocab (" + std::to_string(h.n_vocab) +
                                                 ") exceeds the output weight's rows (" +
                                                 std::to_string(h.output.ne1) + ").") &&
        c.weight("output", -1, h.output, h.n_embd, h.output.ne1);
    return c.refusal();
}

}  // namespace vxg_diffusion
