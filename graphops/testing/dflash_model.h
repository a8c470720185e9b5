#pragma once
// Test support for the DFlash drafter: a tiny F32 draft model in caller memory, its entry
// calls, and the same model in double.

#include <cstddef>
#include <cstdint>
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
               const std::vector<int32_t>& positions, int feat_width = -1);
    void ref_inject(const std::vector<float>& features, int count, const std::vector<int64_t>& slots,
                    const std::vector<int32_t>& positions);

    // Selector and convolution as the model's sizes say; out receives what was written.
    int draft(const std::vector<int32_t>& tokens, const std::vector<int32_t>& positions,
              const std::vector<int32_t>& ctx_positions, DFlashDraftOut& out, int ctx_rows = -1);
    DFlashDraftRef ref_draft(const std::vector<int32_t>& tokens, const std::vector<int32_t>& positions,
                             const std::vector<int32_t>& ctx_positions) const;

    // The cache as the library holds it: its device copy where it keeps one.
    std::vector<float> written_cache(int layer, bool values) const;
    // Largest difference of those rows at slots (every layer and head) from the double caches.
    double written_rows_diff(const std::vector<int64_t>& slots) const;
};

}  // namespace vxg_test
