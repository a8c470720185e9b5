#pragma once
// The gated attention of one Qwen 3.5 layer over a span of positions.

#include "runners/shared/layer_call.h"

namespace vxg {

struct Qwen35AttnArgs {
    float* hidden;
    int hidden_size, n_tokens;
    const float* attn_norm;
    LayerWeight wqkv;
    float rope_freq_base, rope_freq_scale, rms_eps;
    const float *q_norm, *k_norm;
    LayerWeight wo;
    void *k_cache, *v_cache;
    int n_heads, n_kv_heads, head_dim, cache_rows, start_pos, rope_dims, rope_mode, kv_type, tp_degree;
    void** plan_out;
};

int qwen35_attention_prefill(const Qwen35AttnArgs& a);

}  // namespace vxg
