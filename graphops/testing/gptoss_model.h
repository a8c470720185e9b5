#pragma once
// Test support: a tiny GPT-OSS model with random weights held in host memory, its layer
// records (whole, or one rank's share of heads and experts), and the model computed
// naively in double.

#include <cstdint>
#include <memory>
#include <vector>

#include "graphops/gptoss.h"

namespace vxg_test {

struct GptOssSpec {
    int layers = 2, hidden = 64, heads = 4, kv_heads = 2, head_dim = 16, rope_dims = 16;
    int experts = 4, used = 2, width = 32, vocab = 40, cache_rows = 64;
    int window = 3;           // layer 0 slides over this many positions
    bool fused_qkv = true;    // layer 0 fused, the others separate
    int kv_type = 0;          // 0 F32, 1 F16
    int attn_type = 0;        // ggml type of the projections
    int expert_type = 8;      // ggml type of the experts (Q8_0)
    int lm_type = 0;
    float freq_base = 10000.0f, freq_scale = 0.5f;
    unsigned seed = 7;
};

// Weights as the library sees them (after the storage type's rounding), row-major
// [out][in] per matrix, experts one after another.
struct GptOssLayerWeights {
    std::vector<float> attn_norm, wq, bq, wk, bk, wv, bv, wo, bo, sinks, ffn_norm, router, router_bias;
    std::vector<float> gate, gate_bias, up, up_bias, down, down_bias;
};

class GptOssModel {
public:
    explicit GptOssModel(const GptOssSpec& spec);
    ~GptOssModel();
    GptOssModel(const GptOssModel&) = delete;
    GptOssModel& operator=(const GptOssModel&) = delete;

    const GptOssSpec& spec() const { return spec_; }
    const std::vector<GptOssLayerWeights>& weights() const { return weights_; }
    const std::vector<float>& lm_head() const { return lm_head_; }
    const std::vector<float>& final_norm() const { return final_norm_; }

    // Records of rank's share of degree ranks (its heads and experts, its own caches).
    // The returned records stay valid while the model lives.
    std::vector<VXGgmlGptOssLayerDesc>& records(int rank = 0, int degree = 1);
    // The host key or value cache of a layer of a rank's records.
    std::vector<uint8_t>& cache(int layer, bool values, int rank = 0, int degree = 1);

    // Library calls with the model's LM head.
    int prefill(std::vector<VXGgmlGptOssLayerDesc>& r, const std::vector<float>& x, int start, int n,
                std::vector<float>& logits) const;
    int prefill_plan(std::vector<VXGgmlGptOssLayerDesc>& r, const std::vector<float>& x, int start, int n,
                     std::vector<float>& logits, int degree, void** plan) const;
    int decode(std::vector<VXGgmlGptOssLayerDesc>& r, std::vector<float> x, int position,
               std::vector<float>& logits) const;
    int decode_plan(std::vector<VXGgmlGptOssLayerDesc>& r, std::vector<float>& x, int position,
                    std::vector<float>& logits, int degree, void** plan) const;

    // n_tokens rows of random activations.
    std::vector<float> inputs(int n_tokens, unsigned seed) const;

private:
    struct Share;
    GptOssSpec spec_;
    std::vector<GptOssLayerWeights> weights_;
    std::vector<float> lm_head_, final_norm_;
    std::vector<uint8_t> lm_head_bytes_;
    std::vector<std::unique_ptr<Share>> shares_;
};

// What the naive forward computes for positions 0 .. n - 1.
struct GptOssReference {
    std::vector<std::vector<double>> logits;           // per position
    std::vector<std::vector<std::vector<double>>> k, v;  // [layer][position][kv_head * head_dim + d]
};
GptOssReference gptoss_reference(const GptOssModel& m, const std::vector<float>& x, int n);

// Row p of n_tokens rows of hidden values.
std::vector<float> token_row(const std::vector<float>& x, int p, int hidden);
std::vector<double> widened(const std::vector<float>& v);

}  // namespace vxg_test
