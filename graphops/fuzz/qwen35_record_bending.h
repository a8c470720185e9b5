#pragma once
// The bending of a Qwen 3.5 layer record the record targets share: weights with their
// types and shapes, and caches and states as large as the (bent) hyper-parameters say.
#include <cstdint>

#include "fuzz/record_bending.h"
#include "graphops/qwen35.h"
#include "testing/qwen35_model.h"

namespace vxg_fuzz {

// A copy of had floats of src in a block of the floats a (bent) geometry says.
template <class P>
inline P* resized(Bender& b, P* src, int64_t had, int64_t a, int64_t c = 1, int64_t d = 1, int64_t e = 1) {
    const float* from = static_cast<const float*>(src);
    return src ? static_cast<P*>(b.resized(from, had, product(a, c, d, e))) : nullptr;
}

// The tiny model whose valid records the Qwen 3.5 targets bend.
inline vxg_test::Qwen35Model& qwen35_model() {
    static vxg_test::Qwen35Model m(vxg_test::Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 3);
    return m;
}

// The hyper-parameters the calls pass beside the records (with the output head's when
// head is set).
inline void bend_qwen35_geometry(Bender& b, vxg_test::Qwen35Geometry& g, bool head) {
    using G = vxg_test::Qwen35Geometry;
    b.fields(g, &G::n_embd, &G::n_heads, &G::n_kv_heads, &G::head_dim, &G::kv_rows, &G::n_rot, &G::rope_mode,
             &G::d_conv, &G::head_k_dim, &G::head_v_dim, &G::n_k_heads, &G::n_v_heads, &G::n_expert, &G::n_expert_used,
             &G::n_ff_exp);
    if (head) b.fields(g, &G::n_vocab, &G::lm_head_type);
    b.fields(g, &G::eps, &G::freq_base, &G::freq_scale, &G::expert_weights_scale, &G::norm_topk);
}

template <class W>
inline void shaped(Bender& b, const W*& data, int32_t& type, VXGgmlQwen35Shape& s) {
    b.weight(data, type, s.ne0, s.ne1, s.bytes);
}

// seqs: how many sequences' states the record's state buffers hold side by side.
inline void bend_qwen35_layer(Bender& b, VXGgmlQwen35LayerDesc& r, const vxg_test::Qwen35Geometry& had,
                              const vxg_test::Qwen35Geometry& g, int64_t seqs = 1) {
    using R = VXGgmlQwen35LayerDesc;
    b.fields(r, &R::struct_size, &R::kind, &R::is_moe, &R::n_ff, &R::has_separate_kv, &R::experts_on_host,
             &R::ffn_gate_inp_type, &R::ffn_gate_exps_type, &R::ffn_up_exps_type, &R::ffn_down_exps_type);
    shaped(b, r.wq, r.wq_type, r.wq_shape);
    shaped(b, r.wo, r.wo_type, r.wo_shape);
    shaped(b, r.wk, r.wk_type, r.wk_shape);
    shaped(b, r.wv, r.wv_type, r.wv_shape);
    shaped(b, r.ssm_in_qkv, r.ssm_in_qkv_type, r.ssm_in_qkv_shape);
    shaped(b, r.ssm_in_z, r.ssm_in_z_type, r.ssm_in_z_shape);
    shaped(b, r.ssm_in_beta, r.ssm_in_beta_type, r.ssm_in_beta_shape);
    shaped(b, r.ssm_in_alpha, r.ssm_in_alpha_type, r.ssm_in_alpha_shape);
    shaped(b, r.ssm_out, r.ssm_out_type, r.ssm_out_shape);
    shaped(b, r.ffn_gate_up, r.ffn_gate_up_type, r.ffn_gate_up_shape);
    shaped(b, r.ffn_down, r.ffn_down_type, r.ffn_down_shape);
    shaped(b, r.ffn_gate_shexp, r.ffn_gate_shexp_type, r.ffn_gate_shexp_shape);
    shaped(b, r.ffn_up_shexp, r.ffn_up_shexp_type, r.ffn_up_shexp_shape);
    shaped(b, r.ffn_down_shexp, r.ffn_down_shexp_type, r.ffn_down_shexp_shape);
    shaped(b, r.ffn_gate, r.ffn_gate_type, r.ffn_gate_shape);
    shaped(b, r.ffn_up, r.ffn_up_type, r.ffn_up_shape);
    r.ffn_gate_inp_shape.ne0 = b.value(r.ffn_gate_inp_shape.ne0);
    r.ffn_gate_inp_shape.ne1 = b.value(r.ffn_gate_inp_shape.ne1);
    b.weight(r.ffn_gate_inp, r.ffn_gate_inp_shape.bytes);
    b.weight(r.ffn_gate_exps, r.ffn_gate_exps_bytes);
    b.weight(r.ffn_up_exps, r.ffn_up_exps_bytes);
    b.weight(r.ffn_down_exps, r.ffn_down_exps_bytes);
    b.pointers(r, &R::attn_norm, &R::post_attn_norm, &R::q_norm, &R::k_norm, &R::ssm_conv1d, &R::ssm_dt_bias, &R::ssm_a,
               &R::ssm_norm, &R::ffn_gate_inp_shexp, &R::scale2);
    // Caches and states are as large as the (bent) hyper-parameters say.
    const int64_t kv = int64_t(had.n_kv_heads) * had.kv_rows * had.head_dim;
    r.k_cache = resized(b, r.k_cache, kv, g.n_kv_heads, g.kv_rows, g.head_dim);
    r.v_cache = resized(b, r.v_cache, kv, g.n_kv_heads, g.kv_rows, g.head_dim);
    // 0 (no memory) when a count is none.
    auto channels = [](const vxg_test::Qwen35Geometry& x) {
        const int64_t k = product(2, x.n_k_heads, x.head_k_dim), v = product(x.n_v_heads, x.head_v_dim);
        return k && v ? sum(k, v) : 0;
    };
    const int64_t conv = (int64_t(had.d_conv) - 1) * channels(had),
                  ssm = int64_t(had.head_v_dim) * had.head_v_dim * had.n_v_heads;
    r.conv_state = resized(b, r.conv_state, conv, int64_t(g.d_conv) - 1, channels(g), seqs);
    // The delta-net vectors the geometry alone sizes: [d_conv, channels], [n_v_heads] twice, [head_v_dim].
    r.ssm_conv1d = resized(b, r.ssm_conv1d, int64_t(had.d_conv) * channels(had), g.d_conv, channels(g));
    r.ssm_dt_bias = resized(b, r.ssm_dt_bias, had.n_v_heads, g.n_v_heads);
    r.ssm_a = resized(b, r.ssm_a, had.n_v_heads, g.n_v_heads);
    r.ssm_norm = resized(b, r.ssm_norm, had.head_v_dim, g.head_v_dim);
    r.ssm_state = resized(b, r.ssm_state, ssm, g.head_v_dim, g.head_v_dim, g.n_v_heads, seqs);
    r.conv_state_out = resized(b, r.conv_state_out, conv, int64_t(g.d_conv) - 1, channels(g), seqs);
    r.ssm_state_out = resized(b, r.ssm_state_out, ssm, g.head_v_dim, g.head_v_dim, g.n_v_heads, seqs);
}

}  // namespace vxg_fuzz
