#pragma once
// Test support: tiny DeepSeek V4 and V4.1 models as GGUF files, on top of the generic
// GgufKit. From a configuration and a seed it describes the model (F32 weights, or F16,
// BF16, Q8_0 matrices on request), a DSpark drafter and a V4.1 vision companion, and
// writes them as one file or as "-%05d-of-%05d.gguf" shards. Every tensor keeps its
// values in double for references.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/gguf_kit.h"

namespace vxg_test {

struct Dsv4KitConfig {
    bool v41 = false;
    uint32_t seed = 1;
    ggml_type matrix_type = GGML_TYPE_F32;  // weight matrices whose rows fit the type's blocks

    int n_layer = 3;
    int n_embd = 32;
    int n_head = 2;
    int head_dim = 32;
    int n_rot = 8;
    int q_lora_rank = 32;
    int n_out_group = 2;
    int o_lora_rank = 16;
    int sliding_window = 8;
    float rms_eps = 1e-6f;
    int n_expert = 4;
    int n_expert_used = 2;
    int n_expert_shared = 1;
    int n_ff_exp = 32;
    float expert_weights_scale = 1.5f;
    bool expert_weights_norm = true;
    int n_hash_layer = 1;
    int indexer_n_head = 2;
    int indexer_head_dim = 32;
    int indexer_top_k = 4;
    std::vector<int32_t> compress_ratios = {0, 4, 128};  // one per layer
    float compress_rope_freq_base = 160000.0f;
    int n_hc = 4;
    int hc_sinkhorn_iters = 3;
    float hc_eps = 1e-6f;
    float rope_freq_base = 10000.0f;
    float rope_scaling_factor = 0.0f;  // 0: no scaling keys
    int n_ctx_orig = 0;
    int n_vocab = 64;
    std::vector<float> swiglu_clamp_exp;  // empty: key absent
    std::vector<float> swiglu_clamp_shexp;

    // V4.1 topology and Engram
    std::vector<int32_t> cache_source_layers;    // own "attn_compressor_kv.weight"
    std::vector<int32_t> indexer_source_layers;  // own "indexer.attn_q_b.weight"
    std::vector<int32_t> engram_layers;
    int engram_max_ngram = 3;
    int engram_head_count = 2;
    int engram_key_length = 16;
    int engram_n_compressed = 48;  // token t maps to t % n_compressed
    int engram_pad_id = 0;

    // DSpark drafter
    int dspark_block_size = 4;
    int dspark_markov_rank = 8;
    int dspark_n_stage = 1;
    std::vector<int32_t> dspark_target_layers = {0, 2};

    // V4.1 vision companion
    int vision_layers = 1;
    int vision_width = 16;
    int vision_heads = 2;
    int vision_ff = 32;
    int vision_patch = 2;
    int vision_downsample = 2;
    int image_token_id = 5;
};

// A three-layer V4 (ratios 0, 4, 128) or a four-layer V4.1 (ratios 1, 2, 2, 0; cache and
// indexer sources 0 and 1, Engram on layer 1).
Dsv4KitConfig dsv4_tiny_config(bool v41);

// Text prefix of the architecture's keys: "deepseek4." or "deepseek41.".
std::string dsv4_key_prefix(const Dsv4KitConfig& c);
// The tokenizer's token strings ("tok0", "tok1", ...) and their 64-bit FNV-1a
// fingerprint (each token fed as its 8-byte little-endian length, then its bytes).
std::vector<std::string> dsv4_kit_tokens(const Dsv4KitConfig& c);
uint64_t tokenizer_fingerprint(const std::vector<std::string>& tokens);

// Engram bucket sizes of one layer, (n-1)*H entries; the table's rows are their sum.
std::vector<uint32_t> dsv4_kit_engram_primes(const Dsv4KitConfig& c, int layer_index);

GgufKit make_dsv4_kit(const Dsv4KitConfig& c);
GgufKit make_dspark_kit(const Dsv4KitConfig& c);
GgufKit make_dsv41_vision_kit(const Dsv4KitConfig& c);

// Writes the kit to dir/stem.gguf, or with n_shards > 1 to dir/stem-00001-of-0000N.gguf
// and onwards (keys in the first shard, tensors spread in order, every shard carrying
// "split.no", "split.count" and "split.tensors.count"). Returns the paths, empty on failure.
std::vector<std::string> write_gguf_shards(const GgufKit& kit, const std::string& dir, const std::string& stem,
                                           int n_shards);
// The shard path of number k (1-based) of n.
std::string gguf_shard_path(const std::string& dir, const std::string& stem, int k, int n);

}  // namespace vxg_test
