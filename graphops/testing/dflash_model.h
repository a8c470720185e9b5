#pragma once
// Test support for the DFlash drafter: a tiny F32 draft model in caller memory, its entry
// calls, and the same model in double.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

// Zeroed floats in aligned caller memory, as the zero-copy wraps and device copies want.
class AlignedFloats {
public:
    explicit AlignedFloats(size_t n = 0, size_t offset = 0);
    float* data() const { return p_.get() + offset_; }
    size_t size() const { return n_; }
    float* begin() const { return data(); }
    float* end() const { return data() + n_; }

private:
    struct Free {
        void operator()(float* p) const;
    };
    std::unique_ptr<float, Free> p_;
    size_t n_ = 0, offset_ = 0;
};

// Every argument of one inject call, by name.
struct DFlashInjectArgs {
    using Floats = const float*;
    using Dims = const int64_t*;
    using Int32s = const int32_t*;
    using Mats = const void* const*;
    using Ints = const int*;
    using Sizes = const uint64_t*;
    using Norms = const float* const*;
    using Caches = void* const*;
    Floats features{};
    int feat_width{}, count{};
    Dims slots{};
    Int32s positions{};
    int n_layers{}, n_embd{}, head_dim{};
    float eps{}, freq_base{}, freq_scale{};
    int n_kv_heads{}, kv_rows{};
    const void* fc{};
    int fc_type{};
    int64_t fc_ne0{}, fc_ne1{};
    uint64_t fc_bytes{};
    Floats fc_norm{};
    Mats wk{};
    Ints wk_type{};
    Dims wk_ne0{}, wk_ne1{};
    Sizes wk_bytes{};
    Mats wv{};
    Ints wv_type{};
    Dims wv_ne0{}, wv_ne1{};
    Sizes wv_bytes{};
    Norms k_norm{};
    Caches k_cache{}, v_cache{};
    int kv_type{};
    int invoke() const;
};

// Every argument of one draft block call, by name.
struct DFlashDraftArgs {
    using Int32s = const int32_t*;
    using Norms = const float* const*;
    using Mats = const void* const*;
    using Ints = const int*;
    using Dims = const int64_t*;
    using Sizes = const uint64_t*;
    using Caches = void* const*;
    using Floats = const float*;
    using Int32Out = int32_t*;
    using FloatOut = float*;
    Int32s tokens{};
    int n_block{};
    Int32s positions{};
    int n_layers{}, n_embd{}, head_dim{}, n_heads{}, n_kv_heads{};
    float eps{}, freq_base{}, freq_scale{}, attn_scale{}, logit_scale{}, logit_softcap{};
    int ctx_rows{};
    Int32s ctx_positions{};
    int sliding_window{};
    Norms attn_norm{};
    Mats wq{};
    Ints wq_type{};
    Dims wq_ne0{}, wq_ne1{};
    Sizes wq_bytes{};
    Mats wk{};
    Ints wk_type{};
    Dims wk_ne0{}, wk_ne1{};
    Sizes wk_bytes{};
    Mats wv{};
    Ints wv_type{};
    Dims wv_ne0{}, wv_ne1{};
    Sizes wv_bytes{};
    Norms q_norm{}, k_norm{};
    Mats wo{};
    Ints wo_type{};
    Dims wo_ne0{}, wo_ne1{};
    Sizes wo_bytes{};
    Norms ffn_norm{};
    Mats ffn_gate{};
    Ints ffn_gate_type{};
    Dims ffn_gate_ne0{}, ffn_gate_ne1{};
    Sizes ffn_gate_bytes{};
    Mats ffn_up{};
    Ints ffn_up_type{};
    Dims ffn_up_ne0{}, ffn_up_ne1{};
    Sizes ffn_up_bytes{};
    Mats ffn_down{};
    Ints ffn_down_type{};
    Dims ffn_down_ne0{}, ffn_down_ne1{};
    Sizes ffn_down_bytes{};
    Caches k_cache{}, v_cache{};
    int kv_type{};
    Floats output_norm{};
    const void* tok_embd{};
    int tok_embd_type{};
    int64_t tok_embd_ne0{}, tok_embd_ne1{};
    uint64_t tok_embd_bytes{};
    const void* lm_head{};
    int lm_head_type{};
    int64_t lm_head_ne0{}, lm_head_ne1{};
    uint64_t lm_head_bytes{};
    int n_vocab{};
    Int32Out out_ids{};
    FloatOut out_probs{};
    int conv_taps{}, conv_group_width{}, conv_groups{};
    Norms conv_attn_w{};
    Mats conv_attn_gate{};
    Ints conv_attn_gate_type{};
    Dims conv_attn_gate_ne0{}, conv_attn_gate_ne1{};
    Sizes conv_attn_gate_bytes{};
    Norms conv_ffn_w{};
    Mats conv_ffn_gate{};
    Ints conv_ffn_gate_type{};
    Dims conv_ffn_gate_ne0{}, conv_ffn_gate_ne1{};
    Sizes conv_ffn_gate_bytes{};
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
    FloatOut out_scores{};
    Int32Out out_topk_ids{};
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
