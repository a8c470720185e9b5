#pragma once
// Test support: a tiny encoder written by the BertKit and loaded, with token sequences
// and comparisons for its vectors.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glm/embedding/encoder.h"
#include "testing/attention_reference.h"
#include "testing/bert_kit.h"
#include "testing/temp_dir.h"

namespace vxg_test {

using Sequences = std::vector<std::vector<int32_t>>;

// "metal" under backend type 1, else "cpu".
const char* bert_load_backend();

// Deterministic ids below vocab, one sequence per length; salt varies them.
Sequences bert_sequences(const std::vector<int>& lengths, int vocab, int salt = 0);

// A kit configuration of E = 32, 2 heads, 2 layers and context 40.
BertKitConfig bert_config(bool nomic, ggml_type matrix_type, int pooling, bool fused_qkv);

// Tolerance on the unit vectors against bert_reference: ggml's GELU reads a
// half-precision table, Q4_0 products quantise activations to 8 bits, and off the CPU
// K and V are half precision.
double bert_tolerance(const BertKitConfig& c, bool gpu);

std::vector<double> widen(const std::vector<float>& v);

struct BertModel {
    BertKitConfig config;
    GgufKit kit;
    TempDir dir;
    std::unique_ptr<vxg_embeddings::encoder> encoder;

    explicit BertModel(const BertKitConfig& c, const char* backend = bert_load_backend(), int device = 0);
    BertModel(const BertKitConfig& c, GgufKit k, const char* backend = bert_load_backend(), int device = 0);

    // The vectors; throws what encode throws.
    std::vector<float> encode(const Sequences& seqs);
    // encode's message, or "encoded"; out receives what encode left there.
    std::string failure(const Sequences& seqs, std::vector<float>& out);

private:
    void load(const char* backend, int device);
    void run(const Sequences& seqs, std::vector<float>& out);
};

}  // namespace vxg_test
