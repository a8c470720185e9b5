#pragma once
// Test support for the DFlash drafter: a tiny F32 draft model in caller memory, its entry
// calls, and the same model in double.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "testing/aligned_floats.h"
#include "testing/call_args.h"

namespace vxg_test {

struct DFlashSpec {
    int feat = 24, n_embd = 32, head_dim = 16, n_heads = 4, n_kv_heads = 2, n_layers = 2, kv_rows = 12;
    int n_vocab = 40, n_ff = 48;
    int conv_taps = 0, conv_groups = 4;
    int sel_dim = 0, sel_top_k = 0;
    int sliding_window = 0;
    // Floats past an aligned address where each cache starts (0: aligned).
    int cache_offset = 0;
    float eps = 1e-5f, freq_base = 10000.0f, freq_scale = 1.0f, attn_scale = 0.25f;
    float logit_scale = 1.0f, logit_softcap = 0.0f;
};

// What one draft block returned.
struct DFlashDraftOut {
    std::vector<int32_t> ids, topk;
    std::vector<float> probs, scores;
};

// What the double model computes for a block.
struct DFlashDraftRef {
    std::vector<std::vector<double>> logits;  // per block row
    std::vector<int32_t> ids;
    std::vector<double> probs;
    // Selector scores for the candidates the library chose (its order), laid out as out_scores.
    std::vector<double> scores_for(const DFlashSpec& s, const std::vector<int32_t>& topk,
                                   const std::vector<int32_t>& tokens) const;
    std::vector<std::vector<double>> hidden;  // final normed hidden rows
    const struct DFlashModel* model = nullptr;
};

// Every argument of one inject call, by name.
struct DFlashInjectArgs {
    ArgFloats features{};
    int feat_width{}, count{};
    ArgDims slots{};
    ArgInt32s positions{};
    int n_layers{}, n_embd{}, head_dim{};
    float eps{}, freq_base{}, freq_scale{};
    int n_kv_heads{}, kv_rows{};
    const void* fc{};
    int fc_type{};
    int64_t fc_ne0{}, fc_ne1{};
    uint64_t fc_bytes{};
    ArgFloats fc_norm{};
    ArgMats wk{};
    ArgInts wk_type{};
    ArgDims wk_ne0{}, wk_ne1{};
    ArgSizes wk_bytes{};
    ArgMats wv{};
    ArgInts wv_type{};
    ArgDims wv_ne0{}, wv_ne1{};
    ArgSizes wv_bytes{};
    ArgNorms k_norm{};
    ArgCaches k_cache{}, v_cache{};
    int kv_type{};
    int invoke() const;
};

// Every argument of one draft block call, by name.
struct DFlashDraftArgs {
    ArgInt32s tokens{};
    int n_block{};
    ArgInt32s positions{};
    int n_layers{}, n_embd{}, head_dim{}, n_heads{}, n_kv_heads{};
    float eps{}, freq_base{}, freq_scale{}, attn_scale{}, logit_scale{}, logit_softcap{};
    int ctx_rows{};
    ArgInt32s ctx_positions{};
    int sliding_window{};
    ArgNorms attn_norm{};
    ArgMats wq{};
    ArgInts wq_type{};
    ArgDims wq_ne0{}, wq_ne1{};
    ArgSizes wq_bytes{};
    ArgMats wk{};
    ArgInts wk_type{};
    ArgDims wk_ne0{}, wk_ne1{};
    ArgSizes wk_bytes{};
    ArgMats wv{};
    ArgInts wv_type{};
    ArgDims wv_ne0{}, wv_ne1{};
    ArgSizes wv_bytes{};
    ArgNorms q_norm{}, k_norm{};
    ArgMats wo{};
    ArgInts wo_type{};
    ArgDims wo_ne0{}, wo_ne1{};
    ArgSizes wo_bytes{};
    ArgNorms ffn_norm{};
    ArgMats ffn_gate{};
    ArgInts ffn_gate_type{};
    ArgDims ffn_gate_ne0{}, ffn_gate_ne1{};
    ArgSizes ffn_gate_bytes{};
    ArgMats ffn_up{};
    ArgInts ffn_up_type{};
    ArgDims ffn_up_ne0{}, ffn_up_ne1{};
    ArgSizes ffn_up_bytes{};
    ArgMats ffn_down{};
    ArgInts ffn_down_type{};
    ArgDims ffn_down_ne0{}, ffn_down_ne1{};
    ArgSizes ffn_down_bytes{};
    ArgCaches k_cache{}, v_cache{};
    int kv_type{};
    ArgFloats output_norm{};
    const void* tok_embd{};
    int tok_embd_type{};
    int64_t tok_embd_ne0{}, tok_embd_ne1{};
    uint64_t tok_embd_bytes{};
    const void* lm_head{};
    int lm_head_type{};
    int64_t lm_head_ne0{}, lm_head_ne1{};
    uint64_t lm_head_bytes{};
    int n_vocab{};
    int32_t* out_ids{};
    float* out_probs{};
    int conv_taps{}, conv_group_width{}, conv_groups{};
    ArgNorms conv_attn_w{};
    ArgMats conv_attn_gate{};
    ArgInts conv_attn_gate_type{};
    ArgDims conv_attn_gate_ne0{}, conv_attn_gate_ne1{};
    ArgSizes conv_attn_gate_bytes{};
    ArgNorms conv_ffn_w{};
    ArgMats conv_ffn_gate{};
    ArgInts conv_ffn_gate_type{};
    ArgDims conv_ffn_gate_ne0{}, conv_ffn_gate_ne1{};
    ArgSizes conv_ffn_gate_bytes{};
    int sel_dim{}, sel_top_k{};
    const void* sel_proj{};
    int sel_proj_type{};
    int64_t sel_proj_ne0{}, sel_proj_ne1{};
    uint64_t sel_proj_bytes{};
    const void* sel_prev_embd{};
    int sel_prev_embd_type{};
    int64_t sel_prev_embd_ne0{}, sel_prev_embd_ne1{};
    uint64_t sel_prev_embd_bytes{};
    const void* sel_cand_embd{};
    int sel_cand_embd_type{};
    int64_t sel_cand_embd_ne0{}, sel_cand_embd_ne1{};
    uint64_t sel_cand_embd_bytes{};
    float* out_scores{};
    int32_t* out_topk_ids{};
    int invoke() const;
};

struct DFlashModel {
    explicit DFlashModel(const DFlashSpec& spec, uint32_t seed = 1);

    DFlashSpec s;
    std::vector<float> fc, fc_norm, tok_embd, lm_head, output_norm, sel_proj, sel_prev, sel_cand;
    struct Layer {
        std::vector<float> wk_inj, wv_inj, k_norm_inj;
        std::vector<float> attn_norm, wq, wk, wv, q_norm, k_norm, wo, ffn_norm, gate, up, down;
        std::vector<float> conv_attn_w, conv_attn_gate, conv_ffn_w, conv_ffn_gate;
        AlignedFloats k_cache, v_cache;
    };
    std::vector<Layer> layers;
    // Double copies of the caches, written by ref_inject.
    std::vector<std::vector<double>> ref_k, ref_v;

    size_t cache_floats() const { return size_t(s.head_dim) * size_t(s.kv_rows) * size_t(s.n_kv_heads); }
    std::vector<float> features(int count, uint32_t seed) const;

    int inject(const float* features, int count, const std::vector<int64_t>& slots,
               const std::vector<int32_t>& positions, int feat_width = -1,
               const std::function<void(DFlashInjectArgs&)>& edit = {});
    void ref_inject(const std::vector<float>& features, int count, const std::vector<int64_t>& slots,
                    const std::vector<int32_t>& positions);

    // Selector and convolution as the model's sizes say; out receives what was written.
    int draft(const std::vector<int32_t>& tokens, const std::vector<int32_t>& positions,
              const std::vector<int32_t>& ctx_positions, DFlashDraftOut& out, int ctx_rows = -1,
              const std::function<void(DFlashDraftArgs&)>& edit = {});
    DFlashDraftRef ref_draft(const std::vector<int32_t>& tokens, const std::vector<int32_t>& positions,
                             const std::vector<int32_t>& ctx_positions) const;

    // The cache as the library holds it: its device copy where it keeps one.
    std::vector<float> written_cache(int layer, bool values) const;
    // Largest difference of those rows at slots (every layer and head) from the double caches.
    double written_rows_diff(const std::vector<int64_t>& slots) const;
};

}  // namespace vxg_test
