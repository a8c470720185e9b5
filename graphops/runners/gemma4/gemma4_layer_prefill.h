#pragma once
// One Gemma 4 decoder layer over a span of positions, in place on the caller's rows.

#include "runners/shared/layer_call.h"

namespace vxg {

struct Gemma4LayerArgs {
    float* hidden;
    int hidden_size, n_tokens;
    const float* attn_norm;
    LayerWeight wqkv;
    float rope_freq_base, out_scale, rms_eps;
    const float *q_norm, *k_norm;
    LayerWeight wo;
    const float *post_attn_norm, *pre_ffn_norm;
    LayerWeight gate_up, down;
    const float* post_ffn_norm;
    void *k_cache, *v_cache;
    int n_heads, n_kv_heads, head_dim, cache_rows, start_pos, sliding, window, rope_dims;
    const float* freq_factors;
    int n_freq_factors;
    const float *prior_k, *prior_v;
    int n_prior;
    const float* ple_input;
    int ple_dim;
    LayerWeight ple_gate, ple_proj;
    const float* ple_post_norm;
    float *k_out, *v_out;
    int use_donor;
    const float *donor_k, *donor_v;
    int n_donor, kv_type;
};

// Ring rows of a sliding layer's span: the first `skip` rows are not kept; `first` rows go
// to ring rows r0 .. and the remaining `wrapped` rows to ring rows 0 ...
struct RingWrite {
    int64_t skip, r0, first, wrapped;
};
RingWrite gemma4_ring_write(int64_t start_pos, int64_t n_tokens, int64_t cache_rows);

int gemma4_layer_prefill(const Gemma4LayerArgs& a);

}  // namespace vxg
