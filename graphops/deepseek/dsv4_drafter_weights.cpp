#include <cstdio>
#include <string>

#include "deepseek/dsv4_weights.h"
#include "runtime/core/last_error.h"

namespace vxg_dsv4 {

namespace {

struct stage_field {
    const char* suffix;
    ggml_tensor* dsv4_layer::*member;
};

// Creation order of a stage's tensors.
const stage_field kStageFields[] = {
    {"attn_norm.weight", &dsv4_layer::attn_norm},
    {"attn_q_a_norm.weight", &dsv4_layer::attn_q_a_norm},
    {"attn_kv_a_norm.weight", &dsv4_layer::attn_kv_a_norm},
    {"attn_sinks.weight", &dsv4_layer::attn_sinks},
    {"attn_q_a.weight", &dsv4_layer::attn_q_a},
    {"attn_q_b.weight", &dsv4_layer::attn_q_b},
    {"attn_kv.weight", &dsv4_layer::attn_kv},
    {"attn_output_a.weight", &dsv4_layer::attn_output_a},
    {"attn_output_b.weight", &dsv4_layer::attn_output_b},
    {"hc_attn_fn.weight", &dsv4_layer::hc_attn_fn},
    {"hc_attn_scale.weight", &dsv4_layer::hc_attn_scale},
    {"hc_attn_base.weight", &dsv4_layer::hc_attn_base},
    {"hc_ffn_fn.weight", &dsv4_layer::hc_ffn_fn},
    {"hc_ffn_scale.weight", &dsv4_layer::hc_ffn_scale},
    {"hc_ffn_base.weight", &dsv4_layer::hc_ffn_base},
    {"ffn_norm.weight", &dsv4_layer::ffn_norm},
    {"ffn_gate_inp.weight", &dsv4_layer::ffn_gate_inp},
    {"exp_probs_b.bias", &dsv4_layer::exp_probs_b},
    {"ffn_gate_exps.weight", &dsv4_layer::ffn_gate_exps},
    {"ffn_down_exps.weight", &dsv4_layer::ffn_down_exps},
    {"ffn_up_exps.weight", &dsv4_layer::ffn_up_exps},
    {"ffn_gate_shexp.weight", &dsv4_layer::ffn_gate_shexp},
    {"ffn_down_shexp.weight", &dsv4_layer::ffn_down_shexp},
    {"ffn_up_shexp.weight", &dsv4_layer::ffn_up_shexp},
};

ggml_tensor* head(dsv4_model& m, const tensor_directory& dir, int stage, const char* primary_rest,
                  const char* fallback) {
    const std::string primary = "mtp." + std::to_string(stage) + "." + primary_rest;
    return dsv4_create_drafter_weight(m, dir, m.dspark_device, primary.c_str(), fallback);
}

}  // namespace

bool dsv4_create_drafter_weights(dsv4_model& m, const tensor_directory& dir) {
    const int D = m.dspark_device;
    for (int s = 0; s < m.dspark_n_stage; ++s) {
        dsv4_layer& ly = m.layers.at(size_t(m.dspark_first_layer + s));
        for (const stage_field& f : kStageFields) {
            const std::string primary = "mtp." + std::to_string(s) + "." + f.suffix;
            const std::string fallback = "dspark." + std::to_string(s) + "." + f.suffix;
            ly.*f.member = dsv4_create_drafter_weight(m, dir, D, primary.c_str(), fallback.c_str());
        }
        if (!dsv4_stage_shapes_ok(m, ly, m.dspark_n_expert, true, true)) {
            vxg::report_load_refusal("[dsv4] DSpark stage %d has missing/incompatible tensor dimensions\n", s);
            return false;
        }
    }

    const int n = m.dspark_n_stage - 1;
    const int64_t E = m.n_embd, R = m.dspark_markov_rank, V = m.n_vocab,
                  T = int64_t(m.dspark_target_layers.size());
    m.dspark_main_norm = head(m, dir, 0, "main_norm.weight", "dspark.main_norm.weight");
    m.dspark_main_proj = head(m, dir, 0, "main_proj.weight", "dspark.main_proj.weight");
    m.dspark_norm = head(m, dir, n, "norm.weight", "dspark.norm.weight");
    bool ok = dsv4_shape_is(m.dspark_main_norm, {E}) && dsv4_shape_is(m.dspark_main_proj, {E * T, E}) &&
              dsv4_shape_is(m.dspark_norm, {E});
    if (!m.is_v41) {
        m.dspark_hc_head_fn = head(m, dir, n, "hc_head_fn.weight", "dspark.hc_head_fn.weight");
        m.dspark_hc_head_scale = head(m, dir, n, "hc_head_scale.weight", "dspark.hc_head_scale.weight");
        m.dspark_hc_head_base = head(m, dir, n, "hc_head_base.weight", "dspark.hc_head_base.weight");
        ok = ok && m.dspark_hc_head_fn && m.dspark_hc_head_scale && m.dspark_hc_head_base;
    }
    m.dspark_markov_w1 = head(m, dir, n, "markov_head.markov_w1.weight", "dspark.markov_w1.weight");
    m.dspark_markov_w2 = head(m, dir, n, "markov_head.markov_w2.weight", "dspark.markov_w2.weight");
    const char* conf_fallback = dir.count("dspark.conf_proj.weight") ? "dspark.conf_proj.weight"
                                                                      : "dspark.confidence_head.weight";
    m.dspark_conf = head(m, dir, n, "confidence_head.proj.weight", conf_fallback);
    ok = ok && dsv4_shape_is(m.dspark_markov_w1, {R, V}) && dsv4_shape_is(m.dspark_markov_w2, {R, V}) &&
         dsv4_shape_is(m.dspark_conf, {E + R});
    if (!ok) {
        vxg::report_load_refusal("[dsv4] DSpark heads are incomplete\n");
        return false;
    }
    std::fprintf(stderr,
                 "[dsv4] DSpark drafter on device %d: %d stage(s), block_size=%d, markov_rank=%d, "
                 "target_layers=[%d..%d], noise_token=%d\n",
                 m.dspark_device, m.dspark_n_stage, m.dspark_block_size, m.dspark_markov_rank,
                 m.dspark_target_layers.empty() ? -1 : m.dspark_target_layers.front(),
                 m.dspark_target_layers.empty() ? -1 : m.dspark_target_layers.back(), m.dspark_noise_token);
    return true;
}

}  // namespace vxg_dsv4
