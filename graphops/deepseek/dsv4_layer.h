#pragma once
// One transformer layer (or DSpark drafter stage) of a DeepSeek V4 / V4.1 model: its
// V4.1 sharing indices, its weight tensors (null when absent) and its placement.

#include <cstdint>

#include "ggml.h"

namespace vxg_dsv4 {

struct dsv4_layer {
    int32_t comp_source = -1;     // V4.1: layer whose compressed cache this one reads
    int32_t indexer_source = -1;  // V4.1: layer whose indexer this one uses
    int32_t engram_index = -1;    // V4.1: position in the Engram layer list

    ggml_tensor* indexer_k = nullptr;
    ggml_tensor* indexer_k_norm = nullptr;
    ggml_tensor* engram_embd = nullptr;
    ggml_tensor* engram_k = nullptr;
    ggml_tensor* engram_q = nullptr;
    ggml_tensor* engram_wkv = nullptr;
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor* attn_sinks = nullptr;
    ggml_tensor* attn_q_a = nullptr;
    ggml_tensor* attn_q_a_norm = nullptr;
    ggml_tensor* attn_q_b = nullptr;
    ggml_tensor* attn_kv = nullptr;
    ggml_tensor* attn_kv_a_norm = nullptr;
    ggml_tensor* attn_output_a = nullptr;
    ggml_tensor* attn_output_b = nullptr;
    ggml_tensor* hc_attn_fn = nullptr;
    ggml_tensor* hc_attn_base = nullptr;
    ggml_tensor* hc_attn_scale = nullptr;
    ggml_tensor* hc_ffn_fn = nullptr;
    ggml_tensor* hc_ffn_base = nullptr;
    ggml_tensor* hc_ffn_scale = nullptr;
    ggml_tensor* attn_compressor_kv = nullptr;
    ggml_tensor* attn_compressor_gate = nullptr;
    ggml_tensor* attn_compressor_ape = nullptr;
    ggml_tensor* attn_compressor_norm = nullptr;
    ggml_tensor* indexer_proj = nullptr;
    ggml_tensor* indexer_attn_q_b = nullptr;
    ggml_tensor* indexer_compressor_kv = nullptr;
    ggml_tensor* indexer_compressor_gate = nullptr;
    ggml_tensor* indexer_compressor_ape = nullptr;
    ggml_tensor* indexer_compressor_norm = nullptr;
    ggml_tensor* ffn_gate_inp = nullptr;
    ggml_tensor* ffn_gate_tid2eid = nullptr;
    ggml_tensor* exp_probs_b = nullptr;
    ggml_tensor* ffn_norm = nullptr;
    ggml_tensor* ffn_gate_exps = nullptr;
    ggml_tensor* ffn_down_exps = nullptr;
    ggml_tensor* ffn_up_exps = nullptr;
    ggml_tensor* ffn_gate_shexp = nullptr;
    ggml_tensor* ffn_down_shexp = nullptr;
    ggml_tensor* ffn_up_shexp = nullptr;

    int32_t device = 0;         // compute device (placement)
    bool host_experts = false;  // routed experts stay in host memory, run on the auxiliary CPU
};

}  // namespace vxg_dsv4
