#include "deepseek/dsv4_layer_fields.h"

#include <cstring>

namespace vxg_dsv4 {

const std::vector<dsv4_layer_field>& dsv4_layer_fields() {
    static const std::vector<dsv4_layer_field> fields = {
        {"indexer.attn_k.weight", &dsv4_layer::indexer_k},
        {"indexer.k_norm.weight", &dsv4_layer::indexer_k_norm},
        {"engram_embd.weight", &dsv4_layer::engram_embd},
        {"engram_k.weight", &dsv4_layer::engram_k},
        {"engram_q.weight", &dsv4_layer::engram_q},
        {"engram_wkv.weight", &dsv4_layer::engram_wkv},
        {"attn_norm.weight", &dsv4_layer::attn_norm},
        {"attn_sinks.weight", &dsv4_layer::attn_sinks},
        {"attn_q_a.weight", &dsv4_layer::attn_q_a},
        {"attn_q_a_norm.weight", &dsv4_layer::attn_q_a_norm},
        {"attn_q_b.weight", &dsv4_layer::attn_q_b},
        {"attn_kv.weight", &dsv4_layer::attn_kv},
        {"attn_kv_a_norm.weight", &dsv4_layer::attn_kv_a_norm},
        {"attn_output_a.weight", &dsv4_layer::attn_output_a},
        {"attn_output_b.weight", &dsv4_layer::attn_output_b},
        {"hc_attn_fn.weight", &dsv4_layer::hc_attn_fn},
        {"hc_attn_base.weight", &dsv4_layer::hc_attn_base},
        {"hc_attn_scale.weight", &dsv4_layer::hc_attn_scale},
        {"hc_ffn_fn.weight", &dsv4_layer::hc_ffn_fn},
        {"hc_ffn_base.weight", &dsv4_layer::hc_ffn_base},
        {"hc_ffn_scale.weight", &dsv4_layer::hc_ffn_scale},
        {"attn_compressor_kv.weight", &dsv4_layer::attn_compressor_kv},
        {"attn_compressor_gate.weight", &dsv4_layer::attn_compressor_gate},
        {"attn_compressor_ape.weight", &dsv4_layer::attn_compressor_ape},
        {"attn_compressor_norm.weight", &dsv4_layer::attn_compressor_norm},
        {"indexer.proj.weight", &dsv4_layer::indexer_proj},
        {"indexer.attn_q_b.weight", &dsv4_layer::indexer_attn_q_b},
        {"indexer_compressor_kv.weight", &dsv4_layer::indexer_compressor_kv},
        {"indexer_compressor_gate.weight", &dsv4_layer::indexer_compressor_gate},
        {"indexer_compressor_ape.weight", &dsv4_layer::indexer_compressor_ape},
        {"indexer_compressor_norm.weight", &dsv4_layer::indexer_compressor_norm},
        {"ffn_gate_inp.weight", &dsv4_layer::ffn_gate_inp},
        {"ffn_gate_tid2eid.weight", &dsv4_layer::ffn_gate_tid2eid},
        {"exp_probs_b.bias", &dsv4_layer::exp_probs_b},
        {"ffn_norm.weight", &dsv4_layer::ffn_norm},
        {"ffn_gate_exps.weight", &dsv4_layer::ffn_gate_exps},
        {"ffn_down_exps.weight", &dsv4_layer::ffn_down_exps},
        {"ffn_up_exps.weight", &dsv4_layer::ffn_up_exps},
        {"ffn_gate_shexp.weight", &dsv4_layer::ffn_gate_shexp},
        {"ffn_down_shexp.weight", &dsv4_layer::ffn_down_shexp},
        {"ffn_up_shexp.weight", &dsv4_layer::ffn_up_shexp},
    };
    return fields;
}

ggml_tensor* dsv4_layer::*dsv4_layer_member(const char* suffix) {
    for (const dsv4_layer_field& f : dsv4_layer_fields())
        if (std::strcmp(f.suffix, suffix) == 0) return f.member;
    return nullptr;
}

}  // namespace vxg_dsv4
