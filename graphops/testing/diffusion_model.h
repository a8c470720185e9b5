#pragma once
// Test support: a tiny diffusion language model with seeded random F32 weights and
// prefix caches in host memory, its layer records, and one block step computed naively
// in double.

#include <cstdint>
#include <memory>
#include <vector>

#include "graphops/diffusion.h"
#include "testing/guarded_floats.h"
#include "testing/layer_reference.h"

namespace vxg_test {

struct DiffusionLayerSpec {
    int heads = 4, kv_heads = 2, head_dim = 32, n_rot = 16;
    bool swa = false;
    int window = 4;
    bool has_wv = true;
    int ffn = 32, experts = 4, used = 2, width = 16;
    bool in_scale = false;   // per-channel router input multiplier
    bool exp_scale = false;  // per-expert output multiplier
    bool host = false;       // experts on the CPU
    float layer_scale = 1.0f;
    float router_scale = 0.5f;
    float rope_base = 10000.0f;
    int n_freqs = 0;  // frequency factors of the layer (the same values as an earlier layer's of that count); 0: none
    int freqs_count = 0;  // the factor count the record names; 0: n_freqs (the array ends at an unreadable page)
};

struct DiffusionSpec {
    int embd = 64, vocab = 48;
    int n_past = 0, n_tokens = 8;
    float eps = 1e-6f;
    float softcap = 0.0f;
    std::vector<DiffusionLayerSpec> layers{DiffusionLayerSpec{}};
    unsigned seed = 7;
};

class DiffusionModel {
public:
    explicit DiffusionModel(const DiffusionSpec& spec);
    // Device copies are keyed by host address: they go before the memory does.
    ~DiffusionModel();
    DiffusionModel(const DiffusionModel&) = delete;
    DiffusionModel& operator=(const DiffusionModel&) = delete;

    const DiffusionSpec& spec() const { return spec_; }
    // The records, their hidden pointing at hidden() (rows, prefix and positions from the spec).
    std::vector<VXGgmlDiffusionLayerDesc>& records() { return records_; }
    std::vector<float>& hidden() { return hidden_; }
    const std::vector<float>& input() const { return input_; }

    // Layer l of the reference on rows [n_tokens][embd].
    std::vector<double> reference_layer(int l, const std::vector<double>& x) const;
    // Every layer from the input.
    std::vector<double> reference_block() const;
    // Logits [rows][vocab] of rows [rows][embd] (the output norm with the spec's eps).
    std::vector<double> reference_head(const std::vector<double>& x, int rows) const;

    std::vector<float> output, output_norm;

private:
    struct Layer {
        std::vector<float> attn_norm, q_norm, k_norm, post_attn, wq, wk, wv, wo;
        std::vector<float> ffn_norm, gate, up, down, post_1, router, in_scale, pre_2, gate_up_exps, down_exps;
        std::vector<float> exp_scale, post_2, post, freqs, k_cache, v_cache;
    };
    DiffusionSpec spec_;
    std::vector<Layer> layers_;
    std::vector<VXGgmlDiffusionLayerDesc> records_;
    std::vector<std::unique_ptr<GuardedFloats>> factors_;
    std::vector<float> hidden_, input_;
};

// max |a - b| / max(1, max |b|).
double diffusion_max_rel_diff(const std::vector<float>& a, const std::vector<double>& b);

}  // namespace vxg_test
