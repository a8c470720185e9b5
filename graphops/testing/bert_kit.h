#pragma once
// Test support: tiny "bert" and "nomic-bert" sentence encoders as GGUF files, on top of
// the generic GgufKit. Layer matrices take the configured type; everything else is F32.

#include <cstdint>
#include <string>

#include "testing/gguf_kit.h"

namespace vxg_test {

struct BertKitConfig {
    bool nomic = false;
    uint32_t seed = 1;
    ggml_type matrix_type = GGML_TYPE_F32;  // attention and feed-forward matrices
    bool fused_qkv = false;                 // one "attn_qkv" per layer instead of q, k, v
    bool attn_bias = true;                  // biases on the attention projections
    bool token_types = true;
    ggml_type token_types_type = GGML_TYPE_F32;  // the token-type table, cast to F32 by the graph
    bool classifier = false;  // a "cls.*" head, never part of the encoder

    int n_layer = 2;
    int n_embd = 32;
    int n_head = 2;
    int n_ff = 64;
    int n_ctx = 16;
    int n_vocab = 24;
    int pooling = 1;
    float eps = 1e-12f;
};

// The architecture name and its key prefix ("bert." or "nomic-bert.").
std::string bert_arch(const BertKitConfig& c);
std::string bert_key(const BertKitConfig& c, const std::string& suffix);

GgufKit make_bert_kit(const BertKitConfig& c);

}  // namespace vxg_test
