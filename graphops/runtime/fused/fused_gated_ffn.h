#pragma once
// The gated feed-forward blocks' shared part: their checks, in order, before any ggml
// call, and the binding of their three weights.

#include <cstdint>

#include "runtime/fused/fused_block_framework.h"
#include "runtime/memory/tensor_desc.h"

namespace vxg {

struct GatedFfnWords {
    const char* norm;
    const char* gate_up;
    const char* down;
    const char* shape;
    const char* norm_count;
    const char* gate_up_ne0;
    const char* gate_up_ne1;
    const char* down_shape;
    const char* weight_type;  // type ggml cannot multiply, or bytes short of the shape
};

struct GatedFfnShape {
    const float* norm = nullptr;
    int64_t norm_count = 0;
    QuantizedWeightDesc gate_up, down;
    int64_t half_dim = 0;
};

// Whether the block fits activations of hidden features; same_shape: the views agree.
// Stores the first failing check's sentence.
bool check_gated_ffn(const GatedFfnWords& w, const GatedFfnShape& s, bool same_shape, int64_t hidden);

struct GatedFfnWeights {
    BoundWeight norm, gate_up, down;
};

GatedFfnWeights bind_gated_ffn(FusedCall& call, const GatedFfnShape& s, const char* message);

}  // namespace vxg
