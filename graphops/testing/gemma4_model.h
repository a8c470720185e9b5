#pragma once
// Test support: a tiny dense Gemma 4 model with seeded random weights in host memory
// (F32, one matrix Q8_0), its argument arrays for the model decode (whole, or one rank's
// share of heads and feed-forward rows, with caches of its own), and the model computed
// naively in double.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "testing/call_args.h"

namespace vxg_test {

struct Gemma4LayerSpec {
    int head_dim = 16, kv_heads = 2;
    bool ring = false;           // sliding-window layer (its cache a ring of the window)
    int source = -1;             // KV source; -1: the layer itself
    bool separate_kv = false;    // wq, wk, wv instead of one fused projection
    bool separate_gate = false;  // ffn_gate and ffn_up instead of ffn_gate_up
    int ffn = 32;
    float rope_base = 10000.0f;
    int n_rot = 16;
    float scale = 1.0f;
    bool ple = true;  // has a per-layer-input block
    bool q8_wo = false;
    int capacity = 0;  // cache rows; 0: the window on ring layers, 32 on global ones
};

struct Gemma4Spec {
    int embd = 64, heads = 4, vocab = 48, ple_dim = 8, ple_rows = 20;
    int window = 8;
    int kv_type = 0;  // 0 F32, 1 F16
    bool model_proj = true;
    float softcap = 30.0f;
    int n_rope_freqs = 8;  // factors of global layers, ending at an unreadable page; 0: none
    int freqs_count = 0;   // the factor count the calls name; 0: n_rope_freqs
    float eps = 1e-6f;
    int cache_offset = 0;  // bytes past an aligned address where the caches start
    std::vector<Gemma4LayerSpec> layers;
    unsigned seed = 11;

    // Ring, global with factors and a Q8_0 output projection, and a KV-sharing layer of each.
    static Gemma4Spec standard();
    int freqs_named() const { return freqs_count ? freqs_count : n_rope_freqs; }
};

struct Gemma4LayerWeights {
    std::vector<float> attn_norm, q_norm, k_norm, post_attn, ffn_norm, post_ffn, ple_post;
    std::vector<float> wq, wk, wv, wo, gate, up, down, ple_gate, ple_proj;  // row-major [out][in]
};

// Values of one call that a test may change before the call is made.
struct Gemma4Edit {
    int n_layers, n_heads, position, token;
    std::vector<int> kv_sources, kv_rows, n_kv_heads;
    std::vector<int64_t> wq_ne0;
    std::vector<uint64_t> wq_bytes;
};

// Every argument of one model decode call, by name.
struct Gemma4DecodeArgs {
    float* hidden{};
    int n_embd{}, n_layers{};
    ArgNorms attn_norm{};
    ArgMats wq{};
    ArgNorms attn_q_norm{}, attn_k_norm{};
    ArgMats wo{};
    ArgNorms attn_post_norm{}, ffn_norm{};
    ArgMats ffn_gate_up{}, ffn_down{};
    ArgNorms ffn_post_norm{};
    ArgCaches k_caches{}, v_caches{};
    ArgInts head_dims{}, n_kv_heads{}, kv_rows{}, swa_layers{}, kv_sources{};
    ArgFloats rope_bases{}, layer_scales{};
    ArgInts wq_type{};
    ArgDims wq_ne0{}, wq_ne1{};
    ArgSizes wq_bytes{};
    ArgInts wo_type{};
    ArgDims wo_ne0{}, wo_ne1{};
    ArgSizes wo_bytes{};
    ArgInts ffn_gate_up_type{};
    ArgDims ffn_gate_up_ne0{}, ffn_gate_up_ne1{};
    ArgSizes ffn_gate_up_bytes{};
    ArgInts ffn_down_type{};
    ArgDims ffn_down_ne0{}, ffn_down_ne1{};
    ArgSizes ffn_down_bytes{};
    int n_heads{}, position{}, swa_window{};
    ArgFloats rope_freqs{};
    int n_rope_freqs{};
    ArgInts n_rots{};
    ArgFloats ple_inputs{};
    int ple_dim{};
    ArgMats ple_gate{};
    ArgInts ple_gate_type{};
    ArgDims ple_gate_ne0{}, ple_gate_ne1{};
    ArgSizes ple_gate_bytes{};
    ArgMats ple_proj{};
    ArgInts ple_proj_type{};
    ArgDims ple_proj_ne0{}, ple_proj_ne1{};
    ArgSizes ple_proj_bytes{};
    ArgNorms ple_post_norm{};
    int kv_type{};
    ArgMats wk{};
    ArgInts wk_type{};
    ArgDims wk_ne0{}, wk_ne1{};
    ArgSizes wk_bytes{};
    ArgMats wv{};
    ArgInts wv_type{};
    ArgDims wv_ne0{}, wv_ne1{};
    ArgSizes wv_bytes{};
    float* logits{};
    int n_vocab{};
    const void* output{};
    int output_type{};
    int64_t output_ne0{}, output_ne1{};
    uint64_t output_bytes{};
    ArgFloats output_norm{};
    const void* ple_tok_embd{};
    int ple_tok_embd_type{};
    int64_t ple_tok_embd_ne0{}, ple_tok_embd_ne1{};
    uint64_t ple_tok_embd_bytes{};
    int token{};
    const void* ple_model_proj{};
    int ple_model_proj_type{};
    int64_t ple_model_proj_ne0{}, ple_model_proj_ne1{};
    uint64_t ple_model_proj_bytes{};
    ArgFloats ple_proj_norm{};
    int tp_degree{};
    void** tp_plan_out{};
    ArgMats ffn_gate{};
    ArgInts ffn_gate_type{};
    ArgDims ffn_gate_ne0{}, ffn_gate_ne1{};
    ArgSizes ffn_gate_bytes{};
    ArgMats ffn_up{};
    ArgInts ffn_up_type{};
    ArgDims ffn_up_ne0{}, ffn_up_ne1{};
    ArgSizes ffn_up_bytes{};
    float eps{}, final_softcap{};
    int invoke() const;
};

// How one call feeds the model.
struct Gemma4Feed {
    bool token_path = true;                // else ple_inputs (precomputed)
    const std::vector<float>* ple_inputs = nullptr;
    int n_vocab = -1;                      // -1: the model's
    int tp_degree = 1;
    void** plan_out = nullptr;
    std::function<void(Gemma4Edit&)> edit;
    std::function<void(Gemma4DecodeArgs&)> args;  // the call's arguments, after edit
};

// How one verification call feeds the model.
struct Gemma4VerifyFeed {
    bool token_path = true;                 // else ple_inputs [n][L * ple_dim]
    const std::vector<float>* ple_inputs = nullptr;
    bool head = true;                       // logits, output and output_norm given
    const uint8_t* bidir_rows = nullptr;
    int tp_degree = 1;
    void** plan_out = nullptr;
    std::function<void(Gemma4Edit&)> edit;
};

// Values of one batched call that a test may change; per-layer-per-sequence arrays are
// layer-major.
struct Gemma4BatchedEdit {
    int n_layers, n_seqs, n_heads, n_vocab;
    std::vector<int> positions, kv_sources, kv_rows, tokens;
    std::vector<int64_t> wq_bytes;
    bool hidden = true, output = true, ple_post_norm = true;
};

// Every argument of one batched decode call, by name (byte sizes signed).
struct Gemma4BatchedArgs {
    const float* hidden{};
    int n_embd{}, n_layers{}, n_seqs{};
    ArgNorms attn_norm{};
    ArgMats wq{};
    ArgNorms attn_q_norm{}, attn_k_norm{};
    ArgMats wo{};
    ArgNorms attn_post_norm{}, ffn_norm{};
    ArgMats ffn_gate_up{}, ffn_down{};
    ArgNorms ffn_post_norm{};
    ArgCaches k_caches{}, v_caches{};
    ArgInts head_dims{}, n_kv_heads{}, kv_rows{}, swa_layers{};
    ArgFloats rope_bases{}, layer_scales{};
    ArgInts wq_type{};
    ArgDims wq_ne0{}, wq_ne1{}, wq_bytes{};
    ArgInts wo_type{};
    ArgDims wo_ne0{}, wo_ne1{}, wo_bytes{};
    ArgInts ffn_gate_up_type{};
    ArgDims ffn_gate_up_ne0{}, ffn_gate_up_ne1{}, ffn_gate_up_bytes{};
    ArgInts ffn_down_type{};
    ArgDims ffn_down_ne0{}, ffn_down_ne1{}, ffn_down_bytes{};
    int n_heads{};
    ArgInts positions{};
    float eps{};
    int reserved{};
    ArgFloats rope_freqs{};
    int n_rope_freqs{};
    ArgInts n_rots{};
    int kv_type{};
    ArgMats wk{};
    ArgInts wk_type{};
    ArgDims wk_ne0{}, wk_ne1{}, wk_bytes{};
    ArgMats wv{};
    ArgInts wv_type{};
    ArgDims wv_ne0{}, wv_ne1{}, wv_bytes{};
    float* logits{};
    int n_vocab{};
    const void* output{};
    int output_type{};
    int64_t output_ne0{}, output_ne1{}, output_bytes{};
    ArgFloats output_norm{};
    float final_softcap{};
    ArgInts kv_sources{};
    ArgFloats ple_inputs{};
    int ple_dim{};
    ArgMats ple_gate{};
    ArgInts ple_gate_type{};
    ArgDims ple_gate_ne0{}, ple_gate_ne1{}, ple_gate_bytes{};
    ArgMats ple_proj{};
    ArgInts ple_proj_type{};
    ArgDims ple_proj_ne0{}, ple_proj_ne1{}, ple_proj_bytes{};
    ArgNorms ple_post_norm{};
    const void* ple_tok_embd{};
    int ple_tok_embd_type{};
    int64_t ple_tok_embd_ne0{}, ple_tok_embd_ne1{}, ple_tok_embd_bytes{};
    ArgInts tokens{};
    const void* ple_model_proj{};
    int ple_model_proj_type{};
    int64_t ple_model_proj_ne0{}, ple_model_proj_ne1{}, ple_model_proj_bytes{};
    ArgFloats ple_proj_norm{};
    int invoke() const;
};

// How one batched call feeds the model.
struct Gemma4BatchedFeed {
    bool token_path = true;                 // else ple_inputs [S][L * ple_dim]
    const std::vector<float>* ple_inputs = nullptr;
    std::function<void(Gemma4BatchedEdit&)> edit;
    std::function<void(Gemma4BatchedArgs&)> args;  // the call's arguments, after edit
};

class Gemma4Model {
public:
    explicit Gemma4Model(const Gemma4Spec& spec);
    ~Gemma4Model();
    Gemma4Model(const Gemma4Model&) = delete;
    Gemma4Model& operator=(const Gemma4Model&) = delete;

    const Gemma4Spec& spec() const { return spec_; }
    const std::vector<Gemma4LayerWeights>& weights() const { return weights_; }
    const std::vector<float>& output_norm() const { return output_norm_; }
    int source(int l) const;
    int capacity(int l) const;

    // One decode call on the calling thread's rank with rank's share of degree ranks.
    // hidden: in the token's input, out the final hidden state when no head is in the graph.
    int decode(int position, std::vector<float>& hidden, int token, std::vector<float>& logits,
               const Gemma4Feed& feed = {}, int rank = 0, int degree = 1);

    // One verification call of n rows at position: hidden in the rows' inputs
    // [n][embd], out their hidden states; logits [n][vocab] when the head is folded.
    // tokens: the rows' per-layer-input token ids (token path).
    int verify(int position, int n, std::vector<float>& hidden, const std::vector<int>& tokens,
               std::vector<float>& logits, const Gemma4VerifyFeed& feed, int rank = 0, int degree = 1);

    // One batched decode: this model's weights, the caches of seqs[s] (models of the same
    // spec) for sequence s. hidden [S][embd] in; logits [S][vocab] out.
    int decode_batched(const std::vector<Gemma4Model*>& seqs, const std::vector<int>& positions,
                       const std::vector<float>& hidden, const std::vector<int>& tokens, std::vector<float>& logits,
                       const Gemma4BatchedFeed& feed = {});

    // The host key or value cache of an owning layer of a share.
    std::vector<uint8_t> cache(int layer, bool values, int rank = 0, int degree = 1);
    uint8_t* cache_data(int layer, bool values, int rank = 0, int degree = 1);
    size_t cache_bytes(int layer, int rank = 0, int degree = 1) const;

    // Random token inputs and per-layer-input token ids.
    std::vector<std::vector<float>> inputs(int n, unsigned seed) const;
    std::vector<int> tokens(int n, unsigned seed) const;

private:
    struct Share;
    Share& share(int rank, int degree);
    Gemma4Spec spec_;
    std::vector<Gemma4LayerWeights> weights_;
    std::vector<float> output_, output_norm_, ple_table_, ple_model_proj_, ple_proj_norm_, rope_freqs_;
    std::vector<std::unique_ptr<Share>> shares_;

    friend class Gemma4Reference;
};

// The model in double, one position after another; its caches are kept in double,
// rounded through the cache type as the library stores them.
class Gemma4Reference {
public:
    explicit Gemma4Reference(const Gemma4Model& m);
    ~Gemma4Reference();

    struct Step {
        std::vector<double> logits, hidden;  // logits empty without a head
        std::vector<double> ple_all;         // per-layer inputs of the token path
        // Per owning layer: the key and value rows of this position, [kv_head][d].
        std::vector<std::vector<double>> k, v;
    };
    Step step(int position, const std::vector<float>& x, int token, const std::vector<float>* ple_inputs = nullptr);
    // Caches as the library lays them out (cache type bytes) after the steps so far.
    std::vector<uint8_t> cache_bytes(int layer, bool values) const;

private:
    const Gemma4Model& m_;
    // [layer][position] of [kv_head * head_dim + d]
    std::vector<std::vector<std::vector<double>>> k_, v_;
};

// The library's cache of an owning layer: the host buffer, or its device copy brought
// back; empty when the copy cannot be brought back.
std::vector<uint8_t> library_cache(Gemma4Model& m, int layer, bool values);

// Largest element difference of two caches of kv_type (0 F32, 1 F16); infinite when
// their sizes differ.
double max_cache_diff(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int kv_type);

// Largest |got - want| / max(1, max |want|); NaN when got holds one.
double max_scaled_diff(const std::vector<float>& got, const std::vector<double>& want);

// The rows (0 .. capacity - 1, rising) in which two caches of an owning layer differ, in
// any key/value head; row_bytes is one row of one head.
std::vector<int> changed_rows(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int capacity,
                              size_t row_bytes);

}  // namespace vxg_test
