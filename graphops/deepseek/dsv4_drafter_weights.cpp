/*
 * Fills in the drafter's share of a model: the tensors of each stage's layer first, then the heads
 * around the stages. Every tensor is requested for the drafter's device under two names, one
 * starting with mtp and one with dspark. The stage count, Markov rank, expert count and target
 * layers used here are the ones dsv4_scan_dspark stores in the model, so that scan has to run
 * first. A stage or a set of heads that fails its checks ends in a load refusal and false.
 */
#include <cstdio>
#include <string>

#include "deepseek/dsv4_layer_fields.h"
#include "deepseek/dsv4_weights.h"
#include "runtime/core/last_error.h"

namespace vxg_dsv4 {

namespace {

// Creation order of a stage's tensors.
const char* const kStageSuffixes[] = {
    "attn_norm.weight",      "attn_q_a_norm.weight",  "attn_kv_a_norm.weight", "attn_sinks.weight",
    "attn_q_a.weight",       "attn_q_b.weight",       "attn_kv.weight",        "attn_output_a.weight",
    "attn_output_b.weight",  "hc_attn_fn.weight",     "hc_attn_scale.weight",  "hc_attn_base.weight",
    "hc_ffn_fn.weight",      "hc_ffn_scale.weight",   "hc_ffn_base.weight",    "ffn_norm.weight",
    "ffn_gate_inp.weight",   "exp_probs_b.bias",      "ffn_gate_exps.weight",  "ffn_down_exps.weight",
    "ffn_up_exps.weight",    "ffn_gate_shexp.weight", "ffn_down_shexp.weight", "ffn_up_shexp.weight",
};

// Only the mtp name carries a stage number: stage 2 with "norm.weight" asks for mtp.2.norm.weight.
// The fallback is passed on exactly as given.
ggml_tensor* head(dsv4_model& m, const tensor_directory& dir, int stage, const char* primary_rest,
                  const char* fallback) {
    const std::string primary = "mtp." + std::to_string(stage) + "." + primary_rest;
    return dsv4_create_drafter_weight(m, dir, m.dspark_device, primary.c_str(), fallback);
}

}  // namespace

bool dsv4_create_drafter_weights(dsv4_model& m, const tensor_directory& dir) {
    const int D = m.dspark_device;
    for (int s = 0; s < m.dspark_n_stage; ++s) {
        // Stage s sits at dspark_first_layer + s, so with a first layer of 3, stage 1 is
        // layers[4]. at() throws if the vector was not sized for the stages.
        dsv4_layer& ly = m.layers.at(size_t(m.dspark_first_layer + s));
        for (const char* suffix : kStageSuffixes) {
            const std::string primary = "mtp." + std::to_string(s) + "." + suffix;
            const std::string fallback = "dspark." + std::to_string(s) + "." + suffix;
            // The suffix also selects the field to fill, so each entry of kStageSuffixes must be
            // one that dsv4_layer_member can map.
            ly.*dsv4_layer_member(suffix) = dsv4_create_drafter_weight(m, dir, D, primary.c_str(), fallback.c_str());
        }
        if (!dsv4_stage_shapes_ok(m, ly, m.dspark_n_expert, true, true)) {
            vxg::report_load_refusal("[dsv4] DSpark stage %d has missing/incompatible tensor dimensions\n", s);
            return false;
        }
    }

    // Heads that take in the main model's features belong to stage 0, those that produce the draft
    // to the last stage. With a single stage both are mtp.0.
    const int n = m.dspark_n_stage - 1;
    // main_proj is E * T wide because build_dspark_ring_update joins one capture per target layer:
    // E = 8 and three targets give 24 in, 8 out.
    const int64_t E = m.n_embd, R = m.dspark_markov_rank, V = m.n_vocab,
                  T = int64_t(m.dspark_target_layers.size());
    m.dspark_main_norm = head(m, dir, 0, "main_norm.weight", "dspark.main_norm.weight");
    m.dspark_main_proj = head(m, dir, 0, "main_proj.weight", "dspark.main_proj.weight");
    m.dspark_norm = head(m, dir, n, "norm.weight", "dspark.norm.weight");
    bool ok = dsv4_shape_is(m.dspark_main_norm, {E}) && dsv4_shape_is(m.dspark_main_proj, {E * T, E}) &&
              dsv4_shape_is(m.dspark_norm, {E});
    // V4.1 needs no such head, since build_dspark_draft mixes its streams with the gates of the
    // last stage instead.
    if (!m.is_v41) {
        m.dspark_hc_head_fn = head(m, dir, n, "hc_head_fn.weight", "dspark.hc_head_fn.weight");
        m.dspark_hc_head_scale = head(m, dir, n, "hc_head_scale.weight", "dspark.hc_head_scale.weight");
        m.dspark_hc_head_base = head(m, dir, n, "hc_head_base.weight", "dspark.hc_head_base.weight");
        ok = ok && m.dspark_hc_head_fn && m.dspark_hc_head_scale && m.dspark_hc_head_base;
    }
    m.dspark_markov_w1 = head(m, dir, n, "markov_head.markov_w1.weight", "dspark.markov_w1.weight");
    m.dspark_markov_w2 = head(m, dir, n, "markov_head.markov_w2.weight", "dspark.markov_w2.weight");
    // The confidence head has two possible fallback names, and the directory decides which one is
    // passed on.
    const char* conf_fallback = dir.count("dspark.conf_proj.weight") ? "dspark.conf_proj.weight"
                                                                      : "dspark.confidence_head.weight";
    m.dspark_conf = head(m, dir, n, "confidence_head.proj.weight", conf_fallback);
    // w1 holds one row of R values per token, w2 turns such a row into V biases, and the
    // confidence head reads a hidden row joined to a w1 row, hence E + R.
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
