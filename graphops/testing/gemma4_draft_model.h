#pragma once
// Test support: a tiny Gemma 4 draft model of two widths whose layers read head-major F32
// target caches filled with random rows, the arguments of one draft step by name, and the
// draft model computed naively in double.

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "testing/call_args.h"
#include "testing/layer_reference.h"

namespace vxg_test {

struct Gemma4DraftLayerSpec {
    int cache;  // which target cache it reads
    float scale;
};

struct Gemma4TargetCache {
    bool ring;
    int rows;
    std::vector<float> k, v;  // [kv_head][row][d]
};

// Every argument of one draft step, by name.
struct Gemma4DraftArgs {
    int token{};
    const float* target_hidden{};
    int position{}, n_embd_target{}, n_embd{}, n_layers{}, n_heads{}, n_vocab{}, kv_type{};
    ArgFloats rope_freqs{};
    int n_rope_freqs{};
    const void* tok_embd{};
    int tok_embd_type{};
    int64_t tok_embd_ne0{}, tok_embd_ne1{};
    uint64_t tok_embd_bytes{};
    const void* pre_proj{};
    int pre_proj_type{};
    int64_t pre_proj_ne0{}, pre_proj_ne1{};
    uint64_t pre_proj_bytes{};
    const void* post_proj{};
    int post_proj_type{};
    int64_t post_proj_ne0{}, post_proj_ne1{};
    uint64_t post_proj_bytes{};
    const void* output{};
    int output_type{};
    int64_t output_ne0{}, output_ne1{};
    uint64_t output_bytes{};
    ArgFloats output_norm{};
    ArgNorms attn_norm{};
    ArgMats wq{};
    ArgInts wq_type{};
    ArgDims wq_ne0{}, wq_ne1{};
    ArgSizes wq_bytes{};
    ArgNorms attn_q_norm{};
    ArgMats wo{};
    ArgInts wo_type{};
    ArgDims wo_ne0{}, wo_ne1{};
    ArgSizes wo_bytes{};
    ArgNorms attn_post_norm{}, ffn_norm{};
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
    ArgNorms ffn_post_norm{};
    ArgFloats layer_scales{};
    ArgInts head_dims{}, n_kv_heads{}, swa_layers{};
    ArgFloats rope_bases{};
    ArgInts n_rots{};
    ArgCaches k_caches{}, v_caches{};
    ArgInts kv_rows{};
    float* logits{};
    float* hidden_out{};
    float eps{};
    int invoke() const;
};

class Gemma4Draft {
public:
    static constexpr int et = 32, e = 24, heads = 4, nkv = 2, hd = 8, ffn = 40, vocab = 30, n_rot = 8;
    static constexpr float eps = 1e-6f, base = 10000.0f;

    Gemma4Draft(std::vector<Gemma4TargetCache> caches, std::vector<Gemma4DraftLayerSpec> layers);

    // Rotary factors of the layers on global caches (empty: none), ending at an unreadable
    // page in the call; the count the call names (0: the array's length).
    std::vector<float> factors;
    int factors_named = 0;

    const std::vector<Gemma4TargetCache>& caches() const { return caches_; }
    const std::vector<Gemma4DraftLayerSpec>& layers() const { return layers_; }
    std::vector<float> rnd(size_t n, float s, float off = 0.0f);

    struct Out {
        Vec logits, hidden;
    };
    Out reference(int token, const std::vector<float>& th, int position) const;

    // Values of one call that a test may change.
    struct Edit {
        int n_heads = heads;
        std::vector<int> kv_rows, n_kv_heads;
        uint64_t wq_bytes = 0;  // 0: the true size
    };
    // One library call; the edit, then args, may break the arguments.
    int step(int token, const std::vector<float>& th, int position, std::vector<float>& logits,
             std::vector<float>& hidden, const Edit* edit = nullptr,
             const std::function<void(Gemma4DraftArgs&)>& args = {});

private:
    struct Mat {
        std::vector<float> w;  // [out][in]
        int64_t in, out;
        Vec apply(const Vec& x) const;
    };
    struct Layer {
        std::vector<float> attn_norm, q_norm, post_attn, ffn_norm, post_ffn;
        Mat wq, wo, gate, up, down;
    };
    Mat mat(int64_t in, int64_t out);

    std::vector<Gemma4TargetCache> caches_;
    std::vector<Gemma4DraftLayerSpec> layers_;
    std::mt19937 rng_{5};
    std::vector<float> tok_embd_, output_norm_;
    Mat pre_, post_, out_;
    std::vector<Layer> w_;
};

}  // namespace vxg_test
