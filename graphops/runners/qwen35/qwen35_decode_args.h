#pragma once
// The argument list of the Qwen 3.5 single-token decode and the values derived from it.

#include <cstdint>
#include <vector>

#include "graphops/qwen35.h"

namespace vxg_q35 {

// The model geometry every Qwen 3.5 whole-model entry point takes, in their order.
struct Q35ModelShape {
    int n_heads, n_kv_heads, head_dim, kv_rows, n_rot, rope_mode, kv_type;
    int d_conv, head_k_dim, head_v_dim, n_k_heads, n_v_heads;
    float eps, freq_base, freq_scale;
    int n_expert, n_expert_used, n_ff_exp, norm_topk;
    float expert_weights_scale;
};

struct Q35DecodeArgs {
    const VXGgmlQwen35LayerDesc* layers = nullptr;
    int n_layers = 0;
    int reseed_state = 0;
    float* hidden = nullptr;
    // Token input: the embedding table (null for hidden input).
    int token_id = 0;
    const void* tok_embd = nullptr;
    int tok_embd_type = -1;
    int64_t tok_embd_ne0 = 0, tok_embd_rows = 0, tok_embd_bytes = 0;
    int n_embd = 0, position = 0, position_delta = 0;
    int n_heads = 0, n_kv_heads = 0, head_dim = 0, kv_rows = 0, n_rot = 0, rope_mode = 0, kv_type = 0;
    int d_conv = 0, head_k_dim = 0, head_v_dim = 0, n_k_heads = 0, n_v_heads = 0;
    float eps = 0, freq_base = 0, freq_scale = 0;
    int n_expert = 0, n_expert_used = 0, n_ff_exp = 0, norm_topk = 0;
    float expert_weights_scale = 1.0f;
    float* logits = nullptr;
    int n_vocab = 0;
    const void* lm_head = nullptr;
    int lm_head_type = 0;
    int64_t lm_head_ne0 = 0, lm_head_ne1 = 0, lm_head_bytes = 0;
    const float* output_norm = nullptr;
    int tp_degree = 0;
    void** tp_plan_out = nullptr;

    void set_shape(const Q35ModelShape& m) {
        n_heads = m.n_heads;
        n_kv_heads = m.n_kv_heads;
        head_dim = m.head_dim;
        kv_rows = m.kv_rows;
        n_rot = m.n_rot;
        rope_mode = m.rope_mode;
        kv_type = m.kv_type;
        d_conv = m.d_conv;
        head_k_dim = m.head_k_dim;
        head_v_dim = m.head_v_dim;
        n_k_heads = m.n_k_heads;
        n_v_heads = m.n_v_heads;
        eps = m.eps;
        freq_base = m.freq_base;
        freq_scale = m.freq_scale;
        n_expert = m.n_expert;
        n_expert_used = m.n_expert_used;
        n_ff_exp = m.n_ff_exp;
        norm_topk = m.norm_topk;
        expert_weights_scale = m.expert_weights_scale;
    }

    // The folded head: logits of n_vocab from the final norm and the output head.
    void set_head(float* out, int vocab, const void* head, int head_type, int64_t ne0, int64_t ne1, int64_t bytes,
                  const float* norm) {
        logits = out;
        n_vocab = vocab;
        lm_head = head;
        lm_head_type = head_type;
        lm_head_ne0 = ne0;
        lm_head_ne1 = ne1;
        lm_head_bytes = bytes;
        output_norm = norm;
    }

    bool token_mode() const { return tok_embd != nullptr; }
    bool plan_mode() const { return tp_degree > 0 && tp_plan_out != nullptr; }
    bool folded() const { return logits && lm_head && output_norm && n_vocab > 0; }
    int n_out() const { return folded() ? n_vocab : n_embd; }
    float* out_dst() const { return folded() ? logits : hidden; }

    int64_t conv_channels() const { return 2 * int64_t(n_k_heads) * head_k_dim + int64_t(n_v_heads) * head_v_dim; }
    int64_t delta_out() const { return int64_t(n_v_heads) * head_v_dim; }
    int64_t delta_state_bytes() const { return 4 * int64_t(head_v_dim) * head_v_dim * n_v_heads; }
    int64_t conv_state_bytes() const { return 4 * int64_t(d_conv - 1) * conv_channels(); }
    int64_t q_width() const { return int64_t(n_heads) * head_dim; }
    int64_t kv_width() const { return int64_t(n_kv_heads) * head_dim; }

    const VXGgmlQwen35LayerDesc& layer(int l) const { return layers[l]; }
    bool has_attention() const {
        for (int l = 0; l < n_layers; ++l)
            if (layers[l].kind == 0) return true;
        return false;
    }
    bool has_moe() const {
        for (int l = 0; l < n_layers; ++l)
            if (layers[l].is_moe) return true;
        return false;
    }
    // Graph nodes a layer adds besides its fixed share: the per-head cache writes (six a
    // head) and the routed experts' sum (two an expert used). Read after the checks, which
    // hold both counts where their layers use them.
    int64_t layer_extra_nodes() const {
        return (has_attention() ? 6 * int64_t(n_kv_heads) : 0) + (has_moe() ? 2 * int64_t(n_expert_used) : 0);
    }
    // Per layer whether its routed experts run on the host: a kept graph is built for one choice.
    std::vector<bool> host_expert_layers() const {
        std::vector<bool> on_host(size_t(n_layers > 0 ? n_layers : 0));
        for (int l = 0; l < n_layers; ++l) on_host[size_t(l)] = layers[l].is_moe && layers[l].experts_on_host;
        return on_host;
    }
    // The cache key: the first record's input norm and the first attention cache.
    const void* key_norm() const { return layers[0].attn_norm; }
    const void* key_kv() const {
        for (int l = 0; l < n_layers; ++l)
            if (layers[l].kind == 0 && layers[l].k_cache) return layers[l].k_cache;
        return nullptr;
    }
};

// Plan mode with experts: the calling rank's share of them (every expert without plan
// mode); even is false when they do not divide over the ranks or a rank would hold fewer
// than a token uses.
struct Q35ExpertShard {
    int n_local = 0, first = 0;
    bool even = true;
};
Q35ExpertShard q35_plan_expert_shard(const Q35DecodeArgs& a);

// Rows of the key/value caches attention reads for the backend type.
int q35_decode_window(int backend_type, int position, int kv_rows, int head_dim);

}  // namespace vxg_q35
