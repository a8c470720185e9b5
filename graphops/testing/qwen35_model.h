#pragma once
// Test support: a tiny seeded Qwen 3.5 hybrid model in the decode's layer records (its
// weights, caches and states in aligned caller memory) and its decode in double.

#include <cstdint>
#include <memory>
#include <vector>

#include "graphops/qwen35.h"

namespace vxg_test {

struct Qwen35LayerSpec {
    int kind = 0;              // 0 attention, 1 delta net
    bool separate_kv = false;  // attention: wk and wv
    bool in_z = true;          // delta net: separate z, beta and alpha projections
    bool moe = false;
    bool fused_ffn = true;     // dense: ffn_gate_up
    int scale_index = -1;      // a scale2 entry other than 1 (value 1.5)
    int out_type = 0;          // ggml type of the block's output projection
};

struct Qwen35Geometry {
    int n_embd = 32, n_heads = 2, n_kv_heads = 1, head_dim = 8, kv_rows = 80, n_rot = 8, rope_mode = 2;
    int d_conv = 4, head_k_dim = 4, head_v_dim = 4, n_k_heads = 2, n_v_heads = 4;
    int n_expert = 4, n_expert_used = 2, n_ff_exp = 8, n_ff = 24, n_ff_sh = 8, n_vocab = 24;
    int lm_head_type = 8;  // Q8_0
    float eps = 1e-5f, freq_base = 10000.0f, freq_scale = 1.0f, expert_weights_scale = 2.0f;
    int norm_topk = 1;
};

// The specs of the default test model: every variant once.
std::vector<Qwen35LayerSpec> qwen35_default_layers();

class Qwen35Model {
public:
    Qwen35Model(const Qwen35Geometry& g, const std::vector<Qwen35LayerSpec>& layers, uint32_t seed);
    ~Qwen35Model();
    Qwen35Model(const Qwen35Model&) = delete;
    Qwen35Model& operator=(const Qwen35Model&) = delete;

    const Qwen35Geometry& geometry() const { return g_; }
    const std::vector<Qwen35LayerSpec>& specs() const { return specs_; }
    std::vector<VXGgmlQwen35LayerDesc>& records() { return records_; }
    int n_layers() const { return int(specs_.size()); }

    // One decode; folded: logits (NaN before the call) out, else hidden is replaced by the
    // final hidden vector.
    int decode(int position, std::vector<float>& hidden, std::vector<float>& logits, bool folded = true,
               int position_delta = 0, int reseed = 0);
    // Plan mode: the rank's plan in *plan, logits filled when the plans are executed.
    int decode_plan(int position, std::vector<float>& hidden, std::vector<float>& logits, int tp_degree,
                    void** plan);
    int decode_token(int position, int token, std::vector<float>& logits, int position_delta = 0);
    // Later calls pass the first n records alone (0: all of them).
    void call_leading_layers(int n) { n_called_ = n; }

    // The caller memory of a layer's caches and states.
    float* k_cache(int l) const;
    float* v_cache(int l) const;
    float* conv_state(int l) const;
    float* ssm_state(int l) const;
    size_t cache_floats() const;
    size_t conv_floats() const;
    size_t state_floats() const;

    // Stored weight values (as the library reads them) for the reference.
    struct Weights;
    const Weights& weights(int l) const;
    const std::vector<float>& lm_head() const;
    const std::vector<float>& output_norm() const;
    const std::vector<float>& embedding() const;
    // The encoded output head the decode calls pass.
    const std::vector<uint8_t>& lm_head_bytes() const;
    int n_embedding_rows() const { return 40; }

private:
    int call(int position, std::vector<float>& hidden, float* logits, int position_delta, int reseed,
             int tp_degree, void** plan);
    struct Store;
    Qwen35Geometry g_;
    std::vector<Qwen35LayerSpec> specs_;
    std::vector<VXGgmlQwen35LayerDesc> records_;
    std::unique_ptr<Store> s_;
    int n_called_ = 0;
};

// The model's decode in double with its own caches and states, seeded from the model's
// host caches and states at construction.
class Qwen35Reference {
public:
    explicit Qwen35Reference(const Qwen35Model& m);
    ~Qwen35Reference();
    struct Out {
        std::vector<double> logits, hidden;
        std::vector<double> normed;                    // the final norm of hidden, as the head reads it
        std::vector<std::vector<double>> layer_inputs;  // the residual entering each layer
    };
    Out step(int position, const std::vector<float>& hidden, int position_delta = 0);
    // The row of the embedding table the token input reads.
    std::vector<float> embedding_row(int token) const;
    const std::vector<double>& k_cache(int l) const;
    const std::vector<double>& v_cache(int l) const;
    const std::vector<double>& conv_state(int l) const;
    const std::vector<double>& ssm_state(int l) const;
    // A delta-net layer's residual output for input x (the layer's states advance).
    std::vector<double> delta_net_layer(int l, const std::vector<double>& x);
    // An attention layer's residual output for input x at position (its cache rows advance).
    std::vector<double> attention_layer(int l, int position, const std::vector<double>& x);
    // Replaces a layer's states (after an edit of the host states).
    void set_states(int l, const float* conv, const float* ssm);
    // Replaces an attention layer's caches (head-major, as the model holds them).
    void set_caches(int l, const float* k, const float* v);

private:
    std::vector<double> delta_net_block(int l, const std::vector<double>& h);
    std::vector<double> attention_block(int l, const std::vector<double>& h, int position, int position_delta);
    struct Impl;
    std::unique_ptr<Impl> p_;
};

double max_abs_diff(const float* got, const std::vector<double>& want, size_t n);

// Every byte count of the records set to all ones: counts past their tensors, as a
// caller's longer buffers give.
void qwen35_widen_byte_counts(std::vector<VXGgmlQwen35LayerDesc>& records);

}  // namespace vxg_test
