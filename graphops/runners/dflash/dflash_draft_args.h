#pragma once
// The argument list of the DFlash draft block as one record, and the modes it selects.

#include <cstdint>
#include <string>
#include <vector>

#include "runners/shared/layer_matrix.h"

namespace vxg_dflash {

struct DraftArgs {
    const int32_t* tokens;
    int n_block;
    const int32_t* positions;
    int n_layers, n_embd, head_dim, n_heads, n_kv_heads;
    float eps, freq_base, freq_scale, attn_scale, logit_scale, logit_softcap;
    int ctx_rows;
    const int32_t* ctx_positions;
    int sliding_window;
    const float* const* attn_norm;
    vxg::LayerMatrix wq, wk, wv;
    const float* const* q_norm;
    const float* const* k_norm;
    vxg::LayerMatrix wo;
    const float* const* ffn_norm;
    vxg::LayerMatrix ffn_gate, ffn_up, ffn_down;
    void* const* k_cache;
    void* const* v_cache;
    int kv_type;
    const float* output_norm;
    vxg::ModelMatrix tok_embd, lm_head;
    int n_vocab;
    int32_t* out_ids;
    float* out_probs;
    int conv_taps, conv_group_width, conv_groups;
    const float* const* conv_attn_w;
    vxg::LayerMatrix conv_attn_gate;
    const float* const* conv_ffn_w;
    vxg::LayerMatrix conv_ffn_gate;
    int sel_dim, sel_top_k;
    vxg::ModelMatrix sel_proj, sel_prev_embd, sel_cand_embd;
    float* out_scores;
    int32_t* out_topk_ids;

    bool conv() const {
        return conv_taps > 0 && conv_group_width > 0 && conv_groups > 0 && conv_attn_w && conv_attn_gate.ptr &&
               conv_ffn_w && conv_ffn_gate.ptr;
    }
    bool selector() const {
        return sel_dim > 0 && sel_top_k > 0 && sel_proj.ptr && sel_prev_embd.ptr && sel_cand_embd.ptr && out_scores &&
               out_topk_ids;
    }
    // The sizes a kept graph must have been built for besides its key.
    std::vector<int64_t> shape() const {
        return {n_layers, n_embd, head_dim, n_heads, n_kv_heads, kv_type, ctx_rows, n_vocab, conv() ? 1 : 0,
                conv() ? conv_taps : 0, conv() ? conv_groups : 0, selector() ? 1 : 0, selector() ? sel_top_k : 0,
                selector() ? sel_dim : 0};
    }
    const void* key_a() const { return attn_norm[0]; }
    const void* key_b() const { return k_cache[0]; }
};

// The first refusal of the arguments ("DFlash draft: ..."), empty when they are usable.
std::string df_draft_refusal(const DraftArgs& a);

// The host mask: per block row, ctx_rows + n_block F16 entries.
std::vector<uint16_t> df_draft_mask(const DraftArgs& a);

}  // namespace vxg_dflash
