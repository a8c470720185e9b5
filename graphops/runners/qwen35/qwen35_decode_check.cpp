#include "runners/qwen35/qwen35_decode_check.h"

#include <cstdint>
#include <limits>

#include "ggml.h"
#include "runtime/memory/span_math.h"
#include "runtime/memory/tensor_desc.h"
#include "runners/shared/model_arg_check.h"

namespace vxg_q35 {

namespace {

constexpr const char* kLabel = "Qwen3.5 model decode";

vxg::LayerWeight lw(const void* p, int type, const VXGgmlQwen35Shape& s) {
    return {p, type, s.ne0, s.ne1, vxg::caller_bytes(s.bytes)};
}

bool vector_given(vxg::ModelArgCheck& c, const void* p, const char* role, int l) {
    return c.require(p != nullptr, "layer " + std::to_string(l) + " " + role + " is missing.");
}

void check_attention(vxg::ModelArgCheck& c, const Q35DecodeArgs& a, int l) {
    const VXGgmlQwen35LayerDesc& d = a.layer(l);
    if (!c.heads(l, a.n_heads, a.n_kv_heads)) return;
    if (!c.require(a.head_dim >= 1 && a.n_rot >= 1 && a.n_rot <= a.head_dim && a.n_rot % 2 == 0,
                   "head_dim and n_rot do not describe a rotary head.") ||
        !c.require(a.rope_mode == 0 || a.rope_mode == GGML_ROPE_TYPE_NEOX,
                   "rope mode " + std::to_string(a.rope_mode) + " is neither normal nor NEOX.") ||
        !c.require(a.kv_rows >= 1 && a.position >= 0 && a.position < a.kv_rows,
                   "position " + std::to_string(a.position) + " is outside the key/value cache of " +
                       std::to_string(a.kv_rows) + " rows."))
        return;
    const int64_t qw = a.q_width(), kvw = a.kv_width();
    // The fused projection's rows, 2 x (query + key/value) widths, in 64 bits.
    vxg::SpanSum fused;
    fused.add_product(2, qw).add_product(2, kvw);
    if (!c.require(!fused.overflowed(), "the attention heads of " + std::to_string(a.head_dim) +
                                            " values make projections past 64 bits."))
        return;
    if (d.has_separate_kv) {
        c.weight("wq", l, lw(d.wq, d.wq_type, d.wq_shape), a.n_embd, 2 * qw);
        c.weight("wk", l, lw(d.wk, d.wk_type, d.wk_shape), a.n_embd, kvw);
        c.weight("wv", l, lw(d.wv, d.wv_type, d.wv_shape), a.n_embd, kvw);
    } else {
        c.weight("wq", l, lw(d.wq, d.wq_type, d.wq_shape), a.n_embd, 2 * qw + 2 * kvw);
    }
    c.weight("wo", l, lw(d.wo, d.wo_type, d.wo_shape), qw, a.n_embd);
    vector_given(c, d.q_norm, "q_norm", l);
    vector_given(c, d.k_norm, "k_norm", l);
    int64_t bytes = 0;
    c.cache("k_cache", l, d.k_cache, a.kv_type, a.head_dim, a.kv_rows, a.n_kv_heads, bytes);
    c.cache("v_cache", l, d.v_cache, a.kv_type, a.head_dim, a.kv_rows, a.n_kv_heads, bytes);
}

void check_delta_net(vxg::ModelArgCheck& c, const Q35DecodeArgs& a, int l) {
    const VXGgmlQwen35LayerDesc& d = a.layer(l);
    if (!c.require(a.d_conv >= 2 && a.head_k_dim >= 1 && a.n_k_heads >= 1 && a.n_v_heads >= a.n_k_heads &&
                       a.n_v_heads % a.n_k_heads == 0 && q35_delta_sizes_fit(a, 1),
                   "the delta-net geometry (d_conv, heads, head widths) is not usable."))
        return;
    const int64_t cc = a.conv_channels(), dout = a.delta_out(), nv = a.n_v_heads;
    if (d.ssm_in_z) {
        c.weight("ssm_in_qkv", l, lw(d.ssm_in_qkv, d.ssm_in_qkv_type, d.ssm_in_qkv_shape), a.n_embd, cc);
        c.weight("ssm_in_z", l, lw(d.ssm_in_z, d.ssm_in_z_type, d.ssm_in_z_shape), a.n_embd, dout);
        c.weight("ssm_in_beta", l, lw(d.ssm_in_beta, d.ssm_in_beta_type, d.ssm_in_beta_shape), a.n_embd, nv);
        c.weight("ssm_in_alpha", l, lw(d.ssm_in_alpha, d.ssm_in_alpha_type, d.ssm_in_alpha_shape), a.n_embd, nv);
    } else {
        c.weight("ssm_in_qkv", l, lw(d.ssm_in_qkv, d.ssm_in_qkv_type, d.ssm_in_qkv_shape), a.n_embd,
                 cc + dout + 2 * nv);
    }
    c.weight("ssm_out", l, lw(d.ssm_out, d.ssm_out_type, d.ssm_out_shape), dout, a.n_embd);
    vector_given(c, d.ssm_conv1d, "ssm_conv1d", l);
    vector_given(c, d.ssm_dt_bias, "ssm_dt_bias", l);
    vector_given(c, d.ssm_a, "ssm_a", l);
    vector_given(c, d.ssm_norm, "ssm_norm", l);
    vector_given(c, d.conv_state, "conv_state", l);
    vector_given(c, d.ssm_state, "ssm_state", l);
}

void check_ffn(vxg::ModelArgCheck& c, const Q35DecodeArgs& a, int l) {
    const VXGgmlQwen35LayerDesc& d = a.layer(l);
    if (d.is_moe) {
        if (!c.experts(l, a.n_expert, a.n_expert_used) ||
            !c.require(a.n_ff_exp >= 1, "layer " + std::to_string(l) + " n_ff_exp is not positive."))
            return;
        c.weight("ffn_gate_inp", l, lw(d.ffn_gate_inp, d.ffn_gate_inp_type, d.ffn_gate_inp_shape), a.n_embd,
                 a.n_expert);
        const int64_t rows = int64_t(a.n_ff_exp) * a.n_expert, down_rows = int64_t(a.n_embd) * a.n_expert;
        using vxg::caller_bytes;
        c.weight("ffn_gate_exps", l,
                 {d.ffn_gate_exps, d.ffn_gate_exps_type, a.n_embd, rows, caller_bytes(d.ffn_gate_exps_bytes)}, a.n_embd,
                 rows);
        c.weight("ffn_up_exps", l,
                 {d.ffn_up_exps, d.ffn_up_exps_type, a.n_embd, rows, caller_bytes(d.ffn_up_exps_bytes)}, a.n_embd,
                 rows);
        c.weight("ffn_down_exps", l,
                 {d.ffn_down_exps, d.ffn_down_exps_type, a.n_ff_exp, down_rows, caller_bytes(d.ffn_down_exps_bytes)},
                 a.n_ff_exp, down_rows);
        const int64_t sh = d.ffn_gate_shexp_shape.ne1;
        c.weight("ffn_gate_shexp", l, lw(d.ffn_gate_shexp, d.ffn_gate_shexp_type, d.ffn_gate_shexp_shape), a.n_embd,
                 sh);
        c.weight("ffn_up_shexp", l, lw(d.ffn_up_shexp, d.ffn_up_shexp_type, d.ffn_up_shexp_shape), a.n_embd, sh);
        c.weight("ffn_down_shexp", l, lw(d.ffn_down_shexp, d.ffn_down_shexp_type, d.ffn_down_shexp_shape), sh,
                 a.n_embd);
        vector_given(c, d.ffn_gate_inp_shexp, "ffn_gate_inp_shexp", l);
        return;
    }
    int64_t n_ff;
    if (d.ffn_gate_up) {
        n_ff = d.ffn_gate_up_shape.ne1 / 2;
        if (!c.require(n_ff >= 1 && d.ffn_gate_up_shape.ne1 % 2 == 0,
                       "layer " + std::to_string(l) + " ffn_gate_up has no even output width."))
            return;
        c.weight("ffn_gate_up", l, lw(d.ffn_gate_up, d.ffn_gate_up_type, d.ffn_gate_up_shape), a.n_embd, 2 * n_ff);
    } else {
        n_ff = d.ffn_gate_shape.ne1;
        c.weight("ffn_gate", l, lw(d.ffn_gate, d.ffn_gate_type, d.ffn_gate_shape), a.n_embd, n_ff);
        c.weight("ffn_up", l, lw(d.ffn_up, d.ffn_up_type, d.ffn_up_shape), a.n_embd, n_ff);
    }
    c.weight("ffn_down", l, lw(d.ffn_down, d.ffn_down_type, d.ffn_down_shape), n_ff, a.n_embd);
}

}  // namespace

bool q35_delta_sizes_fit(const Q35DecodeArgs& a, int64_t n_seqs) {
    int64_t keys = 0, values = 0, conv = 0, state = 0;
    return a.head_v_dim >= 1 && vxg::checked_product({2, a.n_k_heads, a.head_k_dim}, keys) &&
           vxg::checked_product({a.n_v_heads, a.head_v_dim}, values) && keys <= INT64_MAX - values &&
           vxg::checked_product({4, int64_t(a.d_conv) - 1, keys + values, n_seqs}, conv) &&
           vxg::checked_product({4, a.head_v_dim, a.head_v_dim, a.n_v_heads, n_seqs}, state);
}

std::string q35_decode_shape_refusal(const Q35DecodeArgs& a, const char* label, bool with_head) {
    vxg::ModelArgCheck c(label);
    c.require(a.n_embd >= 1, "n_embd is not positive.");
    for (int l = 0; l < a.n_layers && c.ok(); ++l) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        vector_given(c, d.attn_norm, "attn_norm", l);
        vector_given(c, d.post_attn_norm, "post_attn_norm", l);
        if (d.kind == 0)
            check_attention(c, a, l);
        else
            check_delta_net(c, a, l);
        check_ffn(c, a, l);
    }
    if (c.ok() && (a.folded() || with_head))
        c.weight("lm_head", -1, {a.lm_head, a.lm_head_type, a.lm_head_ne0, a.lm_head_ne1, a.lm_head_bytes},
                 a.n_embd, a.n_vocab);
    return c.refusal();
}

std::string q35_decode_token_refusal(const Q35DecodeArgs& a) {
    const std::string p = std::string(kLabel) + ": ";
    if (a.plan_mode()) return p + "token input is not supported with tensor parallelism.";
    if (!a.folded()) return p + "token input requires folded logits output.";
    if (a.tok_embd_ne0 != a.n_embd || a.tok_embd_type < 0 || a.tok_embd_type > 42 || a.token_id < 0 ||
        a.tok_embd_rows < 1 || a.tok_embd_rows <= a.token_id || a.tok_embd_bytes < 1)
        return p + "invalid token embedding arguments.";
    const ggml_type type = ggml_type(a.tok_embd_type);
    const int64_t block = ggml_blck_size(type);
    if (block < 1 || ggml_type_size(type) == 0 || a.tok_embd_ne0 % block != 0)
        return p + "token embedding row is incompatible with its ggml type.";
    if (!q35_table_fits(a)) return p + "token embedding storage is too small.";
    return {};
}

bool q35_table_fits(const Q35DecodeArgs& a) {
    if (a.tok_embd_type < 0 || a.tok_embd_type >= GGML_TYPE_COUNT || a.tok_embd_ne0 < 1 || a.tok_embd_rows < 1 ||
        a.tok_embd_bytes < 1)
        return false;
    const ggml_type type = ggml_type(a.tok_embd_type);
    const int64_t block = ggml_blck_size(type);
    if (block < 1 || ggml_type_size(type) == 0 || a.tok_embd_ne0 % block != 0) return false;
    const size_t row = ggml_row_size(type, a.tok_embd_ne0);
    return row != 0 && uint64_t(a.tok_embd_rows) <= std::numeric_limits<uint64_t>::max() / row &&
           uint64_t(a.tok_embd_bytes) >= uint64_t(a.tok_embd_rows) * row;
}

}  // namespace vxg_q35
