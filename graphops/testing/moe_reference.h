#pragma once
// Test support: random routed-expert layers and a plain reference of their output in double.

#include <cstdint>
#include <vector>

#include "runtime/host_moe/host_moe_segment.h"

namespace vxg_test {

struct MoeCase {
    int tokens = 1, hidden = 64, width = 32, experts = 4, used = 2;
    int activation = 0;  // 0 SwiGLU, 1 clamped SwiGLU, 2 GEGLU, 3 squared ReLU
    bool fused = false;  // gate holds gate and up rows (activations 0 to 2)
    bool biases = false;
    float alpha = 1.702f, limit = 7.0f;
    unsigned seed = 1;
};

struct MoeData {
    std::vector<float> input, routing, gate, up, down, gate_bias, up_bias, down_bias, post_norm, residual;
    std::vector<int32_t> ids;  // distinct experts per token
};

// Rows of the gate matrix per expert (2 x width when fused).
int moe_gate_rows(const MoeCase& c);
bool moe_separate_up(const MoeCase& c);
MoeData make_moe_data(const MoeCase& c);

// The layer's output (standalone), or the updated residual when residual is set.
std::vector<double> moe_reference(const MoeCase& c, const MoeData& d, bool residual, double eps);

// Rows of row floats in a ggml type (F32 copied, others quantized); empty for empty v.
std::vector<uint8_t> encode_weights(const std::vector<float>& v, int type, int64_t row);

// The expert matrices of a case in one ggml type. Device copies are keyed by host
// address, so they are dropped before the memory is freed.
struct MoeWeights {
    int type = 0;
    std::vector<uint8_t> gate, up, down;
    ~MoeWeights();
};
void encode_moe_weights(const MoeCase& c, const MoeData& d, int type, MoeWeights& w);

// A host-MoE segment over the case's weights (tensors left unset).
vxg::HostMoeSegment moe_host_segment(const MoeCase& c, const MoeData& d, const MoeWeights& w);

// max |a - b| / max(1, max |b|).
double moe_max_rel_diff(const std::vector<float>& a, const std::vector<double>& b);

}  // namespace vxg_test
