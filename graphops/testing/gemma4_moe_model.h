#pragma once
// Test support: a tiny Gemma 4 mixture-of-experts model with seeded random weights in
// host memory, its layer records (whole, or one rank's share of heads, feed-forward rows
// and expert width, with caches of its own), and the model computed naively in double.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "graphops/gemma4_moe.h"
#include "testing/layer_reference.h"

namespace vxg_test {

struct G4MoeLayerSpec {
    int head_dim = 16, kv_heads = 2;
    bool ring = false;
    bool separate_kv = false;
    int ffn = 32, experts = 4, used = 2, width = 16;
    float rope_base = 10000.0f;
    int n_rot = 16;
    float scale = 1.0f;
    float router_scale = 0.5f;
    bool in_scale = false;    // per-channel router input multiplier
    bool exps_scale = false;  // per-expert output multiplier
    bool q8_experts = false;  // gate+up experts as Q8_0
    bool host = false;        // experts on the CPU
    int capacity = 0;         // cache rows; 0: the window on ring layers, 32 on global ones
};

struct G4MoeSpec {
    int embd = 64, heads = 4, vocab = 48, window = 8;
    int kv_type = 0;  // 0 F32, 1 F16
    float softcap = 30.0f;
    int n_rope_freqs = 8;  // factors of global layers, ending at an unreadable page; 0: none
    int freqs_count = 0;   // the factor count the records name; 0: n_rope_freqs
    float eps = 1e-6f;
    std::vector<G4MoeLayerSpec> layers;
    unsigned seed = 17;

    // A fused ring layer with router input scales and a separate-projection global layer
    // with factors, per-expert scales and Q8_0 gate+up experts.
    static G4MoeSpec standard();
};

struct G4MoeLayerWeights {
    std::vector<float> attn_norm, q_norm, k_norm, post_attn, ffn_norm, post_1, router, in_scale, norm_2;
    std::vector<float> exps_scale, post_2, post;
    std::vector<float> wq, wk, wv, wo, gate, up, down;  // row-major [out][in]
    // Per expert: gate and up [width][embd], down [embd][width].
    std::vector<std::vector<float>> e_gate, e_up, e_down;
};

// Values of one batched call that a test may change; caches are layer-major [L x S].
struct G4MoeBatchedEdit {
    std::vector<VXGgmlGemma4MoeLayerDesc> records;
    int n_layers, n_seqs, n_vocab;
    std::vector<int> positions;
    std::vector<void*> k_caches, v_caches;
    bool hidden = true, output = true;
    std::optional<int64_t> output_bytes;  // unset: the head's own count
};

class G4MoeModel {
public:
    explicit G4MoeModel(const G4MoeSpec& spec);
    ~G4MoeModel();
    G4MoeModel(const G4MoeModel&) = delete;
    G4MoeModel& operator=(const G4MoeModel&) = delete;

    const G4MoeSpec& spec() const { return spec_; }
    int capacity(int l) const;

    // The records of a share (position and hidden left for the caller).
    std::vector<VXGgmlGemma4MoeLayerDesc>& records(int rank = 0, int degree = 1);

    // hidden: in the token's input, out the final state when no head is asked for.
    int decode(int position, std::vector<float>& hidden, std::vector<float>& logits, bool head = true,
               void** plan_out = nullptr, int rank = 0, int degree = 1);
    // One batched decode: this model's records and head, the caches of seqs[s] (models of
    // the same spec) for sequence s. hidden [S][embd] in; logits [S][vocab] out.
    int decode_batched(const std::vector<G4MoeModel*>& seqs, const std::vector<int>& positions,
                       const std::vector<float>& hidden, std::vector<float>& logits,
                       const std::function<void(G4MoeBatchedEdit&)>& edit = {});
    // Layer l alone; hidden in and out.
    int layer_decode(int l, int position, std::vector<float>& hidden);
    // n rows [n][embd] at position; out their last hidden states.
    int verify(int position, int n, std::vector<float>& hidden, const uint8_t* bidir = nullptr,
               void** plan_out = nullptr, int rank = 0, int degree = 1);

    uint8_t* cache_data(int layer, bool values, int rank = 0, int degree = 1);
    size_t cache_bytes(int layer, int rank = 0, int degree = 1);
    // The library's cache: the host buffer, or its device copy brought back.
    std::vector<uint8_t> library_cache(int layer, bool values);

    std::vector<std::vector<float>> inputs(int n, unsigned seed) const;

private:
    struct Share;
    Share& share(int rank, int degree);
    G4MoeSpec spec_;
    std::vector<G4MoeLayerWeights> weights_;
    std::vector<float> output_, output_norm_, rope_freqs_;
    std::vector<std::unique_ptr<Share>> shares_;

    friend class G4MoeReference;
};

// The model in double, one position after another, its caches rounded through the cache type.
class G4MoeReference {
public:
    explicit G4MoeReference(const G4MoeModel& m);

    struct Step {
        std::vector<double> logits, hidden;
    };
    Step step(int position, const std::vector<float>& x);
    std::vector<uint8_t> cache_bytes(int layer, bool values) const;

private:
    const G4MoeModel& m_;
    std::vector<std::vector<Vec>> k_, v_;  // [layer][position][kv_head * hd + d]
};

}  // namespace vxg_test
