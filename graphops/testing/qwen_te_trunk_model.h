#pragma once
// Test support for the Qwen text-encoder trunk: a small trunk with weights of one type,
// its inputs, and the records that name them.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "graphops/qwen_text_encoder.h"
#include "testing/fused_block_fixtures.h"

namespace vxg_test {

struct QwenTeGeometry {
    int64_t heads = 4, kv_heads = 2, head_dim = 4, T = 3, layers = 2;
    int64_t hidden() const { return heads * head_dim; }
    int64_t ffn() const { return 2 * hidden(); }
};

struct QwenTeLayerData {
    std::vector<float> attn_norm, mlp_norm, q_norm, k_norm;
    CallerWeight q, k, v, o, gate, up, down;
    std::vector<float> bq, bk, bv, bgate;
};

// One addition (to layer 0's output); the output starts as NaN.
struct QwenTeTrunkModel {
    QwenTeTrunkModel(ggml_type type, QwenTeGeometry geometry);
    QwenTeTrunkModel(const QwenTeTrunkModel&) = delete;

    QwenTeGeometry g;
    std::vector<QwenTeLayerData> layers;
    std::vector<float> input, cos, sin, additions, output;
    std::vector<VXGgmlQwenTeLayer> records;
    VXGgmlQwenTeTrunkDesc desc{};
    float eps = 1e-6f;
};

}  // namespace vxg_test
